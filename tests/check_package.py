#!/usr/bin/env python3
"""Checks a release zip: it holds exactly the files it should, their SHA-256 list is right, the
guide is as Notepad wants it and says what docs/BENIOKU.txt says, and dubrik.exe is the
stripped 64-bit GUI program with no link time, the project's version in its manifest, and a
version record whose every field (read from the executable's resource section, as Windows reads
it) agrees with the build files.

Usage: check_package.py ZIP --source DIR --version V
"""
import argparse
import hashlib
import pathlib
import re
import struct
import sys
import zipfile

LICENCE_NAMES = ("LICENSE", "LICENSE.txt", "LICENSE.md", "LICENCE", "LICENCE.txt", "COPYING")


def check_sums(files, problems):
    text = files["SHA256SUMS.txt"].decode("ascii")
    if not text.endswith("\r\n"):
        problems.append("SHA256SUMS.txt does not end with CRLF")
    listed = {}
    for line in text.split("\r\n")[:-1]:
        m = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line)
        if not m:
            problems.append(f"SHA256SUMS.txt: bad line {line!r}")
            continue
        listed[m.group(2)] = m.group(1)
    others = sorted(n for n in files if n != "SHA256SUMS.txt")
    if sorted(listed) != others:
        problems.append(f"SHA256SUMS.txt lists {sorted(listed)}, the zip holds {others}")
    for name, digest in listed.items():
        if name in files and hashlib.sha256(files[name]).hexdigest() != digest:
            problems.append(f"SHA256SUMS.txt: wrong SHA-256 for {name}")


def check_guide(data, source, problems):
    if not data.startswith(b"\xef\xbb\xbf"):
        problems.append("BENIOKU.txt has no UTF-8 byte-order mark")
    body = data[3:]
    if re.search(rb"(?<!\r)\n|\r(?!\n)", body):
        problems.append("BENIOKU.txt has a line end other than CRLF")
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError as e:
        problems.append(f"BENIOKU.txt is not UTF-8: {e}")
        return
    if text.replace("\r\n", "\n") != (source / "docs/BENIOKU.txt").read_text(encoding="utf-8"):
        problems.append("BENIOKU.txt differs from docs/BENIOKU.txt")


RT_VERSION = 16
TURKISH_UNICODE = "041F04B0"  # the language 0x041F and the code page 1200 (0x04B0)


def sections(data):
    """(virtual address, virtual size, file offset) of each section of a PE file."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, = struct.unpack_from("<H", data, pe + 6)
    optional, = struct.unpack_from("<H", data, pe + 20)
    table = pe + 24 + optional
    out = []
    for i in range(count):
        size, address, _, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        out.append((address, size, raw))
    return out


def file_offset(data, rva):
    for address, size, raw in sections(data):
        if address <= rva < address + size:
            return raw + rva - address
    raise ValueError(f"address {rva:#x} lies in no section")


def version_resource(data):
    """The bytes of the first RT_VERSION resource of identifier 1, whatever its language, as
    GetFileVersionInfoW finds it; None when there is none."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    # The resource table is the third entry of the PE32+ optional header's data directories.
    rva, size = struct.unpack_from("<II", data, pe + 24 + 112 + 8 * 2)
    if not size:
        return None
    base = file_offset(data, rva)

    def entries(directory):
        names, ids = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(names + ids):
            key, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            yield key, target

    def find(directory, wanted):
        for key, target in entries(directory):
            if key == wanted and target & 0x80000000:
                return target & 0x7FFFFFFF
        return None

    by_type = find(0, RT_VERSION)
    by_name = find(by_type, 1) if by_type is not None else None
    if by_name is None:
        return None
    for _, target in entries(by_name):
        if not target & 0x80000000:
            at, length = struct.unpack_from("<II", data, base + target)
            start = file_offset(data, at)
            return data[start:start + length]
    return None


def version_block(res, at):
    """One block of a version resource: (key, value bytes, children, end). Its header is
    wLength, wValueLength and wType; the key is UTF-16 and ends with a NUL; the value and the
    children each begin on a 32-bit boundary. A text value's length is given in characters."""
    length, value_length, kind = struct.unpack_from("<HHH", res, at)
    end = at + length
    if length < 6 or end > len(res):
        raise ValueError(f"a block at {at} of {length} bytes")
    k = at + 6
    while res[k:k + 2] != b"\0\0":
        if k >= end:
            raise ValueError(f"the key of the block at {at} has no end")
        k += 2
    key = res[at + 6:k].decode("utf-16-le")
    k = (k + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = res[k:k + value_bytes]
    k = (k + value_bytes + 3) & ~3
    children = []
    while k < end:
        child = version_block(res, k)
        children.append(child)
        k = (child[3] + 3) & ~3
    return key, value, children, end


def read_version(data):
    """The version record as Windows shows it: the fixed file and product versions, the
    strings of each table by its language and code page, and the translations."""
    res = version_resource(data)
    if res is None:
        return None
    key, fixed, children, _ = version_block(res, 0)
    out = {"key": key, "tables": {}, "translations": []}
    if len(fixed) >= 52:
        words = struct.unpack_from("<13I", fixed)
        out["signature"] = words[0]
        out["file"] = (words[2] >> 16, words[2] & 0xFFFF, words[3] >> 16, words[3] & 0xFFFF)
        out["product"] = (words[4] >> 16, words[4] & 0xFFFF, words[5] >> 16, words[5] & 0xFFFF)
        out["os"], out["type"] = words[8], words[9]
    for name, _, blocks, _ in children:
        if name == "StringFileInfo":
            for table, _, strings, _ in blocks:
                out["tables"][table] = {
                    s[0]: s[1].decode("utf-16-le").split("\0")[0] for s in strings}
        elif name == "VarFileInfo":
            for var, value, _, _ in blocks:
                if var == "Translation":
                    out["translations"] += [struct.unpack_from("<HH", value, i)
                                            for i in range(0, len(value) - 3, 4)]
    return out


def expected_version(version, source):
    """What the version record must say, from the build files: the project's version (in its
    four-part form) and the manifest's description."""
    numbers = tuple(int(n) for n in version.split(".")) + (0, 0, 0, 0)
    numbers = numbers[:4]
    text = ".".join(str(n) for n in numbers)
    manifest = (source / "res/dubrik.manifest.in").read_text(encoding="utf-8")
    description = re.search(r"<description>(.*?)</description>", manifest).group(1)
    strings = {"CompanyName": "Dubrik", "FileDescription": description, "FileVersion": text,
               "InternalName": "dubrik", "OriginalFilename": "dubrik.exe",
               "ProductName": "Dubrik", "ProductVersion": text}
    return numbers, strings


def check_version(data, version, source, problems):
    try:
        found = read_version(data)
    except (struct.error, ValueError, UnicodeDecodeError, IndexError) as e:
        problems.append(f"dubrik.exe's version record cannot be read: {e}")
        return
    if found is None:
        problems.append("dubrik.exe has no version record")
        return
    numbers, strings = expected_version(version, source)
    if found["key"] != "VS_VERSION_INFO" or found.get("signature") != 0xFEEF04BD:
        problems.append("dubrik.exe's version record has no fixed part")
        return
    for field in ("file", "product"):
        if found[field] != numbers:
            problems.append(f"dubrik.exe's version record: {field} version "
                            f"{'.'.join(map(str, found[field]))}, expected "
                            f"{'.'.join(map(str, numbers))}")
    if (found["os"], found["type"]) != (0x40004, 1):
        problems.append(f"dubrik.exe's version record: OS {found['os']:#x}, type "
                        f"{found['type']}, expected 0x40004 (Windows NT) and 1 (application)")
    if list(found["tables"]) != [TURKISH_UNICODE]:
        problems.append(f"dubrik.exe's version record: string tables {list(found['tables'])}, "
                        f"expected {TURKISH_UNICODE}")
    table = found["tables"].get(TURKISH_UNICODE, {})
    for key in sorted(set(strings) | set(table)):
        if table.get(key) != strings.get(key):
            problems.append(f"dubrik.exe's version record: {key} is {table.get(key)!r}, "
                            f"expected {strings.get(key)!r}")
    if found["translations"] != [(0x041F, 1200)]:
        problems.append(f"dubrik.exe's version record: translations {found['translations']}, "
                        f"expected [(0x41f, 1200)]")


def check_exe(data, version, problems):
    if data[:2] != b"MZ":
        problems.append("dubrik.exe is not an executable")
        return
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sig, machine, sections, stamp, symbols = struct.unpack_from("<4sHHII", data, pe)
    magic, = struct.unpack_from("<H", data, pe + 24)
    subsystem, = struct.unpack_from("<H", data, pe + 24 + 68)
    if sig != b"PE\0\0" or machine != 0x8664 or magic != 0x20B:
        problems.append("dubrik.exe is not a 64-bit x86-64 PE32+ program")
    if subsystem != 2:
        problems.append(f"dubrik.exe is of subsystem {subsystem}, not the Windows GUI (2)")
    if stamp != 0:
        problems.append(f"dubrik.exe carries a link time ({stamp})")
    optional, = struct.unpack_from("<H", data, pe + 20)
    table = pe + 24 + optional
    names = [data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0") for i in range(sections)]
    if symbols != 0 or any(n.startswith(b"/") or n.startswith(b".debug") for n in names):
        problems.append("dubrik.exe is not stripped")
    want = f'name="Dubrik" version="{version}.0"'.encode()
    if want not in data:
        problems.append(f"dubrik.exe's manifest does not carry {want.decode()}")


def check(zip_path, source, version):
    problems = []
    if zip_path.name != f"dubrik-{version}-win64.zip":
        problems.append(f"the zip is named {zip_path.name}")
    with zipfile.ZipFile(zip_path) as z:
        infos = z.infolist()
        if z.testzip() is not None:
            problems.append("a member's CRC is wrong")
        files = {i.filename: z.read(i) for i in infos}
    expected = {"dubrik.exe", "BENIOKU.txt", "SHA256SUMS.txt"}
    expected |= {n for n in LICENCE_NAMES if (source / n).is_file()}
    names = [i.filename for i in infos]
    if sorted(names) != sorted(expected) or len(set(names)) != len(names):
        problems.append(f"the zip holds {names}, expected {sorted(expected)}")
    if len({i.date_time for i in infos}) > 1:
        problems.append("the members do not share one time")
    if "SHA256SUMS.txt" in files:
        check_sums(files, problems)
    if "BENIOKU.txt" in files:
        check_guide(files["BENIOKU.txt"], source, problems)
    if "dubrik.exe" in files:
        check_exe(files["dubrik.exe"], version, problems)
        check_version(files["dubrik.exe"], version, source, problems)
    return problems, names


def print_version(data):
    """One line of what Explorer's Details tab shows, for the log of ./package."""
    try:
        found = read_version(data)
    except (struct.error, ValueError, UnicodeDecodeError, IndexError):
        found = None
    if not found or "file" not in found:
        return
    strings = "; ".join(f"{k} {v}" for t in found["tables"].values() for k, v in t.items())
    print(f"version record: file {'.'.join(map(str, found['file']))}, product "
          f"{'.'.join(map(str, found['product']))}; {strings}")


def arguments():
    """ZIP --source DIR --version V, shared with test_package.py."""
    ap = argparse.ArgumentParser()
    ap.add_argument("zip", type=pathlib.Path)
    ap.add_argument("--source", required=True, type=pathlib.Path)
    ap.add_argument("--version", required=True)
    return ap.parse_args()


def main():
    args = arguments()
    problems, names = check(args.zip, args.source, args.version)
    with zipfile.ZipFile(args.zip) as z:
        if "dubrik.exe" in z.namelist():
            print_version(z.read("dubrik.exe"))
    for p in problems:
        print(f"package check: {p}")
    print(f"package check: {', '.join(names)}: {'ok' if not problems else 'FAILED'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
