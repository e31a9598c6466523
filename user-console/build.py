#!/usr/bin/env python3
"""Builds the front end: copies SRC to OUT (emptied first) and gives every
script a content-derived name (name.<first 10 hex digits of its SHA-256>.js),
rewriting the pages' references to it and the ES-module imports ("./name.js")
of the scripts.

    build.py [SRC [OUT [EXTRA_FILE...]]]
        (defaults: src/ and out/ beside this script; extra files join the
        top folder of the output, as if they were in SRC)
"""
import hashlib
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def rewrite(data, renamed, quotes):
    """`data` with every quoted reference to a renamed script pointing at its
    new name. Longest names first, so "app.js" never rewrites part of "myapp.js"."""
    for old in sorted(renamed, key=len, reverse=True):
        for q in quotes:
            data = data.replace(q + old.encode() + q, q + renamed[old].encode() + q)
            data = data.replace(b"/" + old.encode() + q, b"/" + renamed[old].encode() + q)
    return data


def name_scripts(scripts):
    """Content-derived names for the scripts ({name: bytes}). A module that
    imports another ("./other.js") is named after its text with the import
    rewritten, so a changed module renames every module that imports it."""
    renamed, texts, visiting = {}, {}, set()

    def resolve(name):
        if name in renamed:
            return
        if name in visiting:
            raise SystemExit("build.py: scripts import each other in a cycle: " + name)
        visiting.add(name)
        data = scripts[name]
        deps = [other for other in scripts if other != name and
                any((q + b"./" + other.encode() + q) in data for q in (b'"', b"'"))]
        for other in deps:
            resolve(other)
        data = rewrite(data, {other: renamed[other] for other in deps}, (b'"', b"'"))
        digest = hashlib.sha256(data).hexdigest()[:10]
        renamed[name] = f"{name[:-3]}.{digest}.js"
        texts[name] = data
        visiting.discard(name)

    for name in scripts:
        resolve(name)
    return renamed, texts


def main(argv):
    src = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(HERE, "src"))
    out = os.path.abspath(argv[2] if len(argv) > 2 else os.path.join(HERE, "out"))
    if os.path.isdir(out):
        shutil.rmtree(out)
    files = []  # (relative path, bytes)
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files.append((os.path.relpath(path, src), f.read()))
    for extra in argv[3:]:
        with open(extra, "rb") as f:
            files.append((os.path.basename(extra), f.read()))
    scripts = {os.path.basename(rel): data for rel, data in files if rel.endswith(".js")}
    renamed, texts = name_scripts(scripts)
    for rel, data in files:
        name = os.path.basename(rel)
        if name.endswith(".js"):
            data = texts[name]
            rel = os.path.join(os.path.dirname(rel), renamed[name])
        elif rel.endswith(".html"):
            data = rewrite(data, renamed, (b'"',))
        target = os.path.join(out, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
