#!/usr/bin/env python3
"""Prints where the test command's time went: each phase's wall and CPU
time (from the phase log scripts/test.sh writes), then the slowest compile
units and links of the build it ran (from the build folder's .ninja_log,
the entries after the mark taken before the build) and the slowest tests
(from CTest's JUnit report).

Usage: scripts/phase_times.py BUILD_DIR [--top N]
"""

import os
import sys
import xml.etree.ElementTree as ET


def minutes(seconds):
    return f"{int(seconds // 60)} min {seconds % 60:04.1f} s" if seconds >= 60 else f"{seconds:.1f} s"


def phases(build):
    path = os.path.join(build, "phase-times.tsv")
    rows = []
    if os.path.exists(path):
        for line in open(path, encoding="utf-8"):
            name, wall, cpu = line.rstrip("\n").split("\t")
            rows.append((name, float(wall), float(cpu)))
    return rows


def ninja_steps(build):
    """The (seconds, output) of each step of the last build, from the mark on."""
    log = os.path.join(build, ".ninja_log")
    mark_path = os.path.join(build, "phase-ninja-mark")
    if not os.path.exists(log):
        return []
    lines = open(log, encoding="utf-8").read().splitlines()
    start = int(open(mark_path).read()) if os.path.exists(mark_path) else 0
    steps = []
    for line in lines[start:]:
        if line.startswith("#"):
            continue
        parts = line.split("\t")
        if len(parts) == 5:
            steps.append(((int(parts[1]) - int(parts[0])) / 1000.0, parts[3]))
    return steps


def tests(build):
    path = os.path.join(build, "phase-ctest.xml")
    if not os.path.exists(path):
        return []
    cases = []
    for case in ET.parse(path).getroot().iter("testcase"):
        cases.append((float(case.get("time", "0")), case.get("name", "?"), case.get("status", "")))
    return cases


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build, top = argv[1], int(argv[argv.index("--top") + 1]) if "--top" in argv else 10
    rows = phases(build)
    print("| phase | wall | CPU |\n| --- | ---: | ---: |")
    for name, wall, cpu in rows:
        print(f"| {name} | {minutes(wall)} | {minutes(cpu)} |")
    if rows:
        print(f"| total | {minutes(sum(r[1] for r in rows))} | {minutes(sum(r[2] for r in rows))} |")
    steps = ninja_steps(build)
    compiles = sorted((s for s in steps if s[1].endswith(".o")), reverse=True)
    others = sorted((s for s in steps if not s[1].endswith(".o")), reverse=True)
    if steps:
        print(f"\n{len(compiles)} compile units ({minutes(sum(s for s, _ in compiles))} of task time), "
              f"{len(others)} other steps ({minutes(sum(s for s, _ in others))})")
        print("\nslowest compile units:")
        for seconds, output in compiles[:top]:
            print(f"  {seconds:6.1f} s  {output}")
        print("slowest links and other steps:")
        for seconds, output in others[:top]:
            print(f"  {seconds:6.1f} s  {output}")
    cases = sorted(tests(build), reverse=True)
    if cases:
        print(f"\n{len(cases)} tests ({minutes(sum(c[0] for c in cases))} of test time); slowest:")
        for seconds, name, status in cases[:top]:
            print(f"  {seconds:6.1f} s  {name}{'' if status in ('run', '') else ' (' + status + ')'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
