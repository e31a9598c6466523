#!/usr/bin/env python3
"""Builds the front end: copies SRC to OUT (emptied first) and gives every
script a content-derived name (name.<first 10 hex digits of its SHA-256>.js),
rewriting the pages' references to it.

    build.py [SRC [OUT [EXTRA_FILE...]]]
        (defaults: src/ and out/ beside this script; extra files join the
        top folder of the output, as if they were in SRC)
"""
import hashlib
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main(argv):
    src = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(HERE, "src"))
    out = os.path.abspath(argv[2] if len(argv) > 2 else os.path.join(HERE, "out"))
    if os.path.isdir(out):
        shutil.rmtree(out)
    renamed = {}  # script file name -> content-named file name
    files = []
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src)
            with open(path, "rb") as f:
                data = f.read()
            if name.endswith(".js"):
                digest = hashlib.sha256(data).hexdigest()[:10]
                new_name = f"{name[:-3]}.{digest}.js"
                renamed[name] = new_name
                rel = os.path.join(os.path.dirname(rel), new_name)
            files.append((rel, data))
    for extra in argv[3:]:
        with open(extra, "rb") as f:
            data = f.read()
        name = os.path.basename(extra)
        if name.endswith(".js"):
            digest = hashlib.sha256(data).hexdigest()[:10]
            renamed[name] = f"{name[:-3]}.{digest}.js"
            name = renamed[name]
        files.append((name, data))
    for rel, data in files:
        if rel.endswith(".html"):
            # Longest names first, so "app.js" never rewrites part of "myapp.js".
            for old in sorted(renamed, key=len, reverse=True):
                data = data.replace(b'"' + old.encode() + b'"', b'"' + renamed[old].encode() + b'"')
                data = data.replace(b'/' + old.encode() + b'"', b'/' + renamed[old].encode() + b'"')
        target = os.path.join(out, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
