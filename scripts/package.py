#!/usr/bin/env python3
"""Makes the release zip of a built dubrik.exe; ./package calls it.

The zip holds dubrik.exe, the guide BENIOKU.txt (UTF-8 with a byte-order mark and CRLF line
ends, which Notepad shows as they are), the repository's licence file when it has one, and
SHA256SUMS.txt listing those. Members are sorted by name and all carry one time, the commit's
(SOURCE_DATE_EPOCH), and no owner or permissions, so the same inputs give the same bytes
whatever the folder, the clock, the time zone or the umask.

Usage: package.py --exe DUBRIK_EXE --source DIR --out ZIP
Prints the zip's path, size and SHA-256.
"""
import argparse
import hashlib
import os
import pathlib
import time
import zipfile

GUIDE = "BENIOKU.txt"
SUMS = "SHA256SUMS.txt"
LICENCE_NAMES = ("LICENSE", "LICENSE.txt", "LICENSE.md", "LICENCE", "LICENCE.txt", "COPYING")


def windows_text(text):
    """UTF-8 with a byte-order mark and CRLF line ends."""
    lines = text.replace("\r\n", "\n").split("\n")
    return b"\xef\xbb\xbf" + "\r\n".join(lines).encode("utf-8")


def members(exe, source):
    files = {"dubrik.exe": exe.read_bytes(),
             GUIDE: windows_text((source / "docs" / GUIDE).read_text(encoding="utf-8"))}
    for name in LICENCE_NAMES:
        if (source / name).is_file():
            files[name] = (source / name).read_bytes()
    sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\r\n"
                   for name, data in sorted(files.items()))
    files[SUMS] = sums.encode("ascii")
    return files


def zip_time():
    # A zip time has no zone and cannot be before 1980.
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", "0")), 315532800)
    return time.gmtime(epoch)[:6]


def write_zip(path, files):
    stamp = zip_time()
    tmp = path.with_name(path.name + ".tmp")
    with zipfile.ZipFile(tmp, "w") as z:
        for name in sorted(files):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0  # MS-DOS: no Unix owner or mode
            info.external_attr = 0
            z.writestr(info, files[name], compresslevel=9)
    tmp.replace(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True, type=pathlib.Path)
    ap.add_argument("--source", required=True, type=pathlib.Path)
    ap.add_argument("--out", required=True, type=pathlib.Path)
    args = ap.parse_args()
    args.out.parent.mkdir(parents=True, exist_ok=True)
    write_zip(args.out, members(args.exe, args.source))
    data = args.out.read_bytes()
    print(f"zip: {args.out}")
    print(f"size: {len(data)} bytes")
    print(f"sha256: {hashlib.sha256(data).hexdigest()}")


if __name__ == "__main__":
    main()
