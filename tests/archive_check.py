#!/usr/bin/env python3
"""Reads an export with Python's zipfile and compares it with the notes folder.

usage: archive_check.py md|html ARCHIVE NOTES_FOLDER

Exits 0 when every check passes, 1 with a message otherwise.
"""
import os
import struct
import sys
import time
import zipfile

IMAGES = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".avif"}


def fail(msg):
    print(msg)
    sys.exit(1)


def walk(root, keep):
    """Relative paths of the regular, non-hidden files the exports consider."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            if name.startswith(".") or os.path.islink(full):
                continue
            if not os.path.isfile(full):
                continue
            ext = os.path.splitext(name)[1].lower()
            if keep(ext):
                out.append(os.path.relpath(full, root).replace(os.sep, "/"))
    return out


def unix_time(info):
    extra = info.extra
    i = 0
    while i + 4 <= len(extra):
        hid, size = struct.unpack("<HH", extra[i:i + 4])
        if hid == 0x5455:
            flags = extra[i + 4]
            if flags != 1:
                fail(f"{info.filename}: extended timestamp flags {flags}")
            return struct.unpack("<i", extra[i + 5:i + 9])[0]
        i += 4 + size
    fail(f"{info.filename}: no extended timestamp")


def check_entry(info, path=None):
    if info.compress_type != zipfile.ZIP_DEFLATED:
        fail(f"{info.filename}: method {info.compress_type}")
    if not info.flag_bits & 0x08:
        fail(f"{info.filename}: no data descriptor flag")
    if any(ord(c) > 127 for c in info.filename) and not info.flag_bits & 0x800:
        fail(f"{info.filename}: non-ASCII name without the UTF-8 flag")
    if info.is_dir():
        fail(f"{info.filename}: folder entry")
    if path is not None:
        st = os.stat(path)
        mtime = int(st.st_mtime)
        if unix_time(info) != mtime:
            fail(f"{info.filename}: time {unix_time(info)} != {mtime}")
        want = time.localtime(mtime)[:6]
        want = want[:5] + (want[5] // 2 * 2,)
        if info.date_time != want:
            fail(f"{info.filename}: DOS time {info.date_time} != {want}")
    else:
        unix_time(info)


def main():
    mode, archive, root = sys.argv[1:4]
    with zipfile.ZipFile(archive) as z:
        bad = z.testzip()
        if bad is not None:
            fail(f"bad entry {bad}")
        infos = z.infolist()
        names = [i.filename for i in infos]
        if len(set(names)) != len(names):
            fail(f"duplicate names: {names}")
        if mode == "md":
            want = walk(root, lambda ext: ext == ".md" or ext in IMAGES)
            if sorted(names) != sorted(want):
                fail(f"names {names} != {want}")
            for info in infos:
                path = os.path.join(root, info.filename)
                check_entry(info, path)
                with open(path, "rb") as f:
                    if z.read(info) != f.read():
                        fail(f"{info.filename}: bytes differ")
        else:
            if names[0] != "style.css" or names[-1] != "index.html":
                fail(f"order: {names}")
            images = walk(root, lambda ext: ext in IMAGES)
            for info in infos:
                if info.filename in images:
                    path = os.path.join(root, info.filename)
                    check_entry(info, path)
                    with open(path, "rb") as f:
                        if z.read(info) != f.read():
                            fail(f"{info.filename}: bytes differ")
                else:
                    check_entry(info)
                    z.read(info).decode("utf-8")
            missing = [i for i in images if i not in names]
            if missing:
                fail(f"images missing: {missing}")
    print("ok")


if __name__ == "__main__":
    main()
