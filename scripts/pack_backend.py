#!/usr/bin/env python3
"""Packs the backend companion (backend/) into backend.zip.

The archive is the same byte for byte whenever the sources are: the members
are taken from fixed patterns (never the tests or stray files), in sorted
order, each with one fixed time stamp and fixed permissions, compressed at one
fixed level. `index.js` lies at the top of the archive, the store's
migrations in the folder `drizzle_sqlite`.

Usage: pack_backend.py SOURCE_FOLDER OUTPUT_ZIP
"""
import os
import sys
import tempfile
import zipfile
from pathlib import Path

PATTERNS = ("index.js", "package.json", "lib/*.js", "drizzle_sqlite/*.json")
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
FILE_MODE = 0o100644
FOLDER_MODE = 0o040755
UNIX = 3


def members(source: Path) -> list[str]:
    files = set()
    for pattern in PATTERNS:
        files.update(p.relative_to(source).as_posix() for p in source.glob(pattern) if p.is_file())
    if "index.js" not in files:
        raise SystemExit(f"pack_backend: {source} has no index.js")
    folders = {str(Path(f).parent.as_posix()) + "/" for f in files if "/" in f}
    return sorted(files | folders)


def entry(name: str, mode: int) -> zipfile.ZipInfo:
    info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
    info.create_system = UNIX
    info.external_attr = mode << 16
    return info


def pack(source: Path, output: Path) -> None:
    output.parent.mkdir(parents=True, exist_ok=True)
    # Written beside the target and renamed, so a reader never sees half an archive.
    fd, temp = tempfile.mkstemp(prefix=".backend-", suffix=".zip", dir=output.parent)
    os.close(fd)
    try:
        with zipfile.ZipFile(temp, "w") as archive:
            for name in members(source):
                if name.endswith("/"):
                    info = entry(name, FOLDER_MODE)
                    info.external_attr |= 0x10  # the MS-DOS folder flag
                    archive.writestr(info, b"", compress_type=zipfile.ZIP_STORED)
                else:
                    info = entry(name, FILE_MODE)
                    data = (source / name).read_bytes()
                    archive.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
        os.chmod(temp, 0o644)
        os.replace(temp, output)
    except BaseException:
        os.unlink(temp)
        raise


def main() -> None:
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    pack(Path(sys.argv[1]), Path(sys.argv[2]))


if __name__ == "__main__":
    main()
