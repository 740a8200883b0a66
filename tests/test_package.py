#!/usr/bin/env python3
"""Proves that check_package.py rejects what a release zip must not be: from a good zip it makes
one faulty copy per case and expects the check to name the fault.

Usage: test_package.py GOOD_ZIP --source DIR --version V
"""
import hashlib
import pathlib
import struct
import sys
import tempfile
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check_package  # noqa: E402


def sums(files):
    return "".join(f"{hashlib.sha256(d).hexdigest()}  {n}\r\n"
                   for n, d in sorted(files.items()) if n != "SHA256SUMS.txt").encode()


def with_sums(change):
    """A change of the members after which the SHA-256 list is made right again."""
    def apply(files):
        change(files)
        files["SHA256SUMS.txt"] = sums(files)
    return apply


def patch_exe(offset_of, value):
    def change(files):
        exe = bytearray(files["dubrik.exe"])
        at = offset_of(exe)
        exe[at:at + len(value)] = value
        files["dubrik.exe"] = bytes(exe)
    return with_sums(change)


def pe(exe):
    return int.from_bytes(exe[0x3C:0x40], "little")


def utf16(text):
    return text.encode("utf-16-le")


def fixed_version(word):
    """The offset of a 32-bit word of the version record's fixed part (after its signature)."""
    return lambda e: e.find(b"\xbd\x04\xef\xfe") + 4 * word


def version_type_entry(exe):
    """The offset of the resource type identifier RT_VERSION in the root resource directory."""
    data = bytes(exe)
    rva, _ = struct.unpack_from("<II", data, pe(data) + 24 + 112 + 16)
    base = check_package.file_offset(data, rva)
    names, ids = struct.unpack_from("<HH", data, base + 12)
    for i in range(names + ids):
        if struct.unpack_from("<I", data, base + 16 + 8 * i)[0] == check_package.RT_VERSION:
            return base + 16 + 8 * i
    raise ValueError("no RT_VERSION")


# Each case: a name, a change of the member table, and a piece of the expected complaint.
CASES = [
    ("an extra file", with_sums(lambda f: f.update({"notes.txt": b"x"})), "the zip holds"),
    ("no guide", with_sums(lambda f: f.pop("BENIOKU.txt")), "the zip holds"),
    ("a wrong SHA-256", lambda f: f.update({"dubrik.exe": f["dubrik.exe"] + b"\0"}),
     "wrong SHA-256 for dubrik.exe"),
    ("a file missing from the list",
     lambda f: f.update({"SHA256SUMS.txt": f["SHA256SUMS.txt"].split(b"\r\n", 1)[1]}),
     "SHA256SUMS.txt lists"),
    ("a guide without its byte-order mark",
     with_sums(lambda f: f.update({"BENIOKU.txt": f["BENIOKU.txt"][3:]})), "byte-order mark"),
    ("a guide with Unix line ends",
     with_sums(lambda f: f.update({"BENIOKU.txt": f["BENIOKU.txt"].replace(b"\r\n", b"\n")})),
     "line end other than CRLF"),
    ("a guide that is not the repository's",
     with_sums(lambda f: f.update({"BENIOKU.txt": f["BENIOKU.txt"] + b"\r\nx"})),
     "differs from docs/BENIOKU.txt"),
    ("an executable with a link time", patch_exe(lambda e: pe(e) + 8, b"\x01"), "link time"),
    ("an executable with a symbol table", patch_exe(lambda e: pe(e) + 12, b"\x01"),
     "not stripped"),
    ("a console executable", patch_exe(lambda e: pe(e) + 24 + 68, b"\x03"), "subsystem 3"),
    ("another version in the manifest",
     patch_exe(lambda e: e.find(b'name="Dubrik" version="') + 23, b"9"), "manifest"),
    ("no version record", patch_exe(version_type_entry, b"\x11"), "has no version record"),
    ("another file version in the version record", patch_exe(fixed_version(2), b"\x09"),
     "file version"),
    ("another product version in the version record", patch_exe(fixed_version(4), b"\x09"),
     "product version"),
    ("another description in the version record",
     patch_exe(lambda e: e.find(utf16("fare ve klavye")), utf16("F")), "FileDescription"),
    ("another product version text in the version record",
     patch_exe(lambda e: e.find(utf16("ProductVersion")) + 30, utf16("9")), "ProductVersion"),
    ("a string table of another language",
     patch_exe(lambda e: e.find(utf16("041F04B0")), utf16("0409")), "string tables"),
    ("another translation",
     patch_exe(lambda e: e.find(b"\x1f\x04\xb0\x04", e.find(utf16("Translation"))),
               b"\x09\x04"), "translations"),
    ("members of different times",
     lambda f: f.update({"times": [(2020, 1, 1, 0, 0, 0), (2021, 1, 1, 0, 0, 0)]}), "one time"),
]


def rewrite(good, path, change):
    """A copy of the good zip with its members changed; a change may also give the members
    other times, through the key "times"."""
    with zipfile.ZipFile(good) as z:
        infos = z.infolist()
        files = {i.filename: z.read(i) for i in infos}
    change(files)
    times = files.pop("times", [infos[0].date_time])
    with zipfile.ZipFile(path, "w") as z:
        for n, name in enumerate(sorted(files)):
            z.writestr(zipfile.ZipInfo(name, date_time=times[n % len(times)]), files[name])


def main():
    args = check_package.arguments()
    failures = []
    problems, _ = check_package.check(args.zip, args.source, args.version)
    if problems:
        failures.append(f"the good zip is rejected: {problems}")
    with tempfile.TemporaryDirectory() as tmp:
        bad = pathlib.Path(tmp) / args.zip.name
        for name, change, expected in CASES:
            rewrite(args.zip, bad, change)
            problems, _ = check_package.check(bad, args.source, args.version)
            if not any(expected in p for p in problems):
                failures.append(f"{name}: expected a complaint with '{expected}', got {problems}")
    for f in failures:
        print(f"test_package: {f}")
    print(f"test_package: {len(CASES) + 1 - len(failures)} of {len(CASES) + 1} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
