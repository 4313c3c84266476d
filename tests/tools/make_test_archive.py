#!/usr/bin/env python3
"""Writes a small .zip or .tar.gz for the runtime-installer tests, hostile
entries included (names with "..", absolute names, links).

Usage: make_test_archive.py OUTPUT (zip|tar.gz) ENTRY...
  ENTRY is KIND:NAME:VALUE, split at its first two colons:
    f:NAME:TEXT    a file holding TEXT (mode 644)
    x:NAME:TEXT    an executable file holding TEXT (mode 755)
    d:NAME:        a folder
    l:NAME:TARGET  a symbolic link to TARGET
"""
import io
import stat
import sys
import tarfile
import time
import zipfile


def entries(args):
    for arg in args:
        kind, name, value = arg.split(":", 2)
        yield kind, name, value


def write_tar(path, items):
    with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as out:
        for kind, name, value in items:
            info = tarfile.TarInfo(name)
            info.mtime = int(time.time())
            data = None
            if kind in "fx":
                data = value.encode()
                info.size = len(data)
                info.mode = 0o755 if kind == "x" else 0o644
            elif kind == "d":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
            elif kind == "l":
                info.type = tarfile.SYMTYPE
                info.linkname = value
            out.addfile(info, io.BytesIO(data) if data is not None else None)


def write_zip(path, items):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as out:
        for kind, name, value in items:
            info = zipfile.ZipInfo(name + ("/" if kind == "d" and not name.endswith("/") else ""))
            info.create_system = 3  # unix: the mode below counts
            if kind in "fx":
                info.external_attr = ((0o755 if kind == "x" else 0o644) | stat.S_IFREG) << 16
                out.writestr(info, value)
            elif kind == "d":
                info.external_attr = (0o755 | stat.S_IFDIR) << 16
                out.writestr(info, "")
            elif kind == "l":
                info.external_attr = (0o777 | stat.S_IFLNK) << 16
                out.writestr(info, value)


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("zip", "tar.gz"):
        sys.exit(__doc__)
    items = list(entries(sys.argv[3:]))
    (write_zip if sys.argv[2] == "zip" else write_tar)(sys.argv[1], items)


if __name__ == "__main__":
    main()
