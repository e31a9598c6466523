#!/usr/bin/env python3
"""Checks that the code depends only downwards.

The floor of every folder under src/ and core/ comes from the floor table in
docs/architecture.md (the one list of floors; this script keeps none of its
own). Every quoted #include in src/ and core/ is then checked:

  - a file includes nothing from a higher floor than its own folder's;
  - no two folders include each other, directly or round a longer loop
    (a folder here is a top-level folder of src/ or core/, or a module
    folder one level below it, such as src/query/pipeline); a test program
    is a leaf that links what it tests, so its includes make no loop, but
    they keep to the floors like any other;
  - only tests (files ending in _test.cpp) include test support (tests/).

Each failure names the file and line of the include. Exit status 0 when the
tree holds, 1 when it does not, 2 when the floor table cannot be read.

Usage: scripts/check_layers.py [ROOT]   (ROOT defaults to this checkout)
"""

import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
CODE_ROOTS = ("src", "core")


class TableError(Exception):
    pass


def read_floor_table(root):
    """Returns {folder: (floor number, floor name)} from the architecture map.

    The table is the first Markdown table whose header row starts with
    "| floor | name | folders |"; each folder is written in backquotes.
    """
    path = os.path.join(root, "docs", "architecture.md")
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except OSError as err:
        raise TableError(f"cannot read {path}: {err}")
    floors = {}
    in_table = False
    for number, line in enumerate(lines, 1):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not in_table:
            if [c.lower() for c in cells[:3]] == ["floor", "name", "folders"]:
                in_table = True
            continue
        if not line.strip().startswith("|"):
            break
        if set(cells[0]) <= set("-: "):
            continue
        if len(cells) < 3 or not cells[0].isdigit():
            raise TableError(f"{path}:{number}: a floor row starts with its number")
        level, name = int(cells[0]), cells[1]
        folders = re.findall(r"`([^`]+)`", cells[2])
        if not folders:
            raise TableError(f"{path}:{number}: floor {level} names no folder")
        for folder in folders:
            folder = folder.rstrip("/")
            if folder in floors:
                raise TableError(f"{path}:{number}: {folder} is on two floors")
            floors[folder] = (level, name)
    if not floors:
        raise TableError(f"{path}: no floor table (a header row '| floor | name | folders |')")
    return floors


def top_folder(rel):
    parts = rel.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 and parts[0] in CODE_ROOTS else None


def unit_folder(root, rel):
    """The folder a file counts in for the loop check: its top-level folder,
    or the module folder one level below it when that has a CMakeLists.txt
    of its own."""
    parts = rel.split("/")
    if len(parts) > 3 and os.path.isfile(os.path.join(root, *parts[:3], "CMakeLists.txt")):
        return "/".join(parts[:3])
    return "/".join(parts[:2])


def resolve(root, including, name):
    """The repository path of an included file, or None for a header that is
    not ours (system and third-party headers)."""
    for candidate in (name, "src/" + name, os.path.join(os.path.dirname(including), name)):
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def source_files(root):
    for code_root in CODE_ROOTS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, code_root)):
            dirnames.sort()
            for filename in sorted(filenames):
                if filename.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, filename), root)


def find_loops(edges):
    """Strongly connected components of more than one folder (Tarjan)."""
    graph = defaultdict(set)
    for a, b in edges:
        graph[a].add(b)
    index, low, stack, on_stack, loops = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                loops.append(sorted(component))

    sys.setrecursionlimit(max(1000, 10 * len(graph) + 100))
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return loops


def check(root):
    """Returns the list of failures (texts), empty when the tree holds."""
    floors = read_floor_table(root)
    failures = []
    unlisted = set()
    edges = {}  # (unit, unit) -> first "file:line" that makes it
    for rel in source_files(root):
        folder = top_folder(rel)
        if folder is None:
            continue
        if folder not in floors:
            unlisted.add(folder)
            continue
        is_test = rel.endswith("_test.cpp")
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as handle:
            for number, line in enumerate(handle, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(root, rel, match.group(1))
                if target is None:
                    continue
                where = f"{rel}:{number}"
                if target.startswith("tests/"):
                    if not is_test:
                        failures.append(f"{where}: includes test support {target} outside a test")
                    continue
                target_folder = top_folder(target)
                if target_folder is None:
                    continue
                if target_folder not in floors:
                    unlisted.add(target_folder)
                    continue
                (own, own_name), (their, their_name) = floors[folder], floors[target_folder]
                if their > own:
                    failures.append(
                        f"{where}: includes {target} from floor {their} ({their_name}) "
                        f"in {folder} on floor {own} ({own_name})")
                a, b = unit_folder(root, rel), unit_folder(root, target)
                if a != b and not is_test:
                    edges.setdefault((a, b), where)
    for folder in sorted(unlisted):
        failures.append(f"{folder}: not in the floor table of docs/architecture.md")
    for loop in find_loops(edges):
        members = set(loop)
        arrows = [f"{a} -> {b} ({where})" for (a, b), where in sorted(edges.items())
                  if a in members and b in members]
        failures.append("folders that include each other: " + ", ".join(loop) + "\n    " + "\n    ".join(arrows))
    return failures


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    try:
        failures = check(root)
    except TableError as err:
        print(f"check_layers: {err}", file=sys.stderr)
        return 2
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        print(f"check_layers: {len(failures)} include(s) against the floors", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
