#!/usr/bin/env python3
"""Checks a release zip: it holds exactly the files it should, their SHA-256 list is right, the
guide is as Notepad wants it and says what docs/BENIOKU.txt says, and dubrik.exe is the
stripped 64-bit GUI program with no link time and the project's version in its manifest.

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
    return problems, names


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
    for p in problems:
        print(f"package check: {p}")
    print(f"package check: {', '.join(names)}: {'ok' if not problems else 'FAILED'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
