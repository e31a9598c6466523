#!/usr/bin/env python3
"""Tests of scripts/check_layers.py on small trees made for each case, and
on this checkout with one include planted that runs up a floor."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_layers  # noqa: E402

TABLE = """# Map

| floor | name | folders |
| --- | --- | --- |
| 0 | base | `src/base` |
| 1 | features | `src/low`, `src/mid`, `src/high`, `core/engine` |
| 2 | app | `src/app` |

Text after the table.
"""

# The files every case starts from: each folder includes only downwards.
CLEAN = {
    "src/base/log.h": "#pragma once\n#include <string>\n",
    "src/low/low.h": '#pragma once\n#include "base/log.h"\n',
    "src/mid/mid.h": '#pragma once\n#include "low/low.h"\n',
    "src/high/high.h": '#pragma once\n#include "mid/mid.h"\n#include "core/engine/engine.h"\n',
    "core/engine/engine.h": '#pragma once\n#include "base/log.h"\n',
    "src/app/main.cpp": '#include "high/high.h"\n#include "base/log.h"\n',
    "src/low/low_test.cpp": '#include "low/low.h"\n#include "tests/support/harness.h"\n',
    "tests/support/harness.h": '#pragma once\n#include "app/main.cpp"\n',
}


def make_tree(root, extra):
    files = dict(CLEAN)
    files["docs/architecture.md"] = TABLE
    files.update(extra)
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as handle:
            handle.write(text)


class PlantedIncludes(unittest.TestCase):
    # (case, files added or replaced, texts every failure list must hold; none when the tree holds)
    CASES = [
        ("the clean tree", {}, None),
        ("a base header including a feature",
         {"src/base/log.h": '#pragma once\n#include <string>\n#include "low/low.h"\n'},
         ["src/base/log.h:3: includes src/low/low.h from floor 1 (features) in src/base on floor 0 (base)"]),
        ("a feature including the app",
         {"src/mid/mid.cpp": '#include "mid/mid.h"\n\n#include "app/main.cpp"\n'},
         ["src/mid/mid.cpp:3: includes src/app/main.cpp from floor 2 (app)"]),
        ("a test including a higher floor",
         {"src/low/low_test.cpp": '#include "low/low.h"\n#include "app/main.cpp"\n'},
         ["src/low/low_test.cpp:2: includes src/app/main.cpp from floor 2"]),
        ("two folders including each other",
         {"src/low/back.cpp": '#include "mid/mid.h"\n'},
         ["folders that include each other: src/low, src/mid", "src/low -> src/mid (src/low/back.cpp:1)",
          "src/mid -> src/low (src/mid/mid.h:2)"]),
        ("a loop round three folders",
         {"src/low/round.cpp": '#include "high/high.h"\n'},
         ["folders that include each other: src/high, src/low, src/mid", "src/low -> src/high (src/low/round.cpp:1)"]),
        ("a test that includes back is no loop", {"src/low/mid_use_test.cpp": '#include "mid/mid.h"\n'}, None),
        ("test support outside a test",
         {"src/low/low.cpp": '#include "tests/support/harness.h"\n'},
         ["src/low/low.cpp:1: includes test support tests/support/harness.h outside a test"]),
        ("a folder missing from the table",
         {"src/stray/stray.h": '#include "base/log.h"\n'},
         ["src/stray: not in the floor table of docs/architecture.md"]),
        ("a system header of the same name is not ours",
         {"src/base/log.cpp": '#include <low/low.h>\n#include "zlib.h"\n'}, None),
    ]

    def test_each_planted_include(self):
        for name, extra, expected in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, extra)
                failures = check_layers.check(root)
                if expected is None:
                    self.assertEqual(failures, [])
                else:
                    self.assertTrue(failures, "no failure reported")
                    joined = "\n".join(failures)
                    for text in expected:
                        self.assertIn(text, joined)

    def test_a_broken_table_is_reported_not_guessed(self):
        for name, table in [
            ("no table", "# Map\n\nNo floors here.\n"),
            ("a folder on two floors", TABLE.replace("`src/app` |", "`src/app`, `src/low` |")),
            ("a floor without folders", TABLE.replace("`src/app` |", "none |")),
        ]:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, {"docs/architecture.md": table})
                with self.assertRaises(check_layers.TableError):
                    check_layers.check(root)


class ThisCheckout(unittest.TestCase):
    """The command itself: it passes on this tree, and one include planted in
    a copy of it that runs up a floor makes it fail with the file and line."""

    ROOT = os.path.dirname(HERE)

    def run_check(self, root):
        return subprocess.run([sys.executable, os.path.join(HERE, "check_layers.py"), root],
                              capture_output=True, text=True)

    def test_passes_here_and_fails_on_a_planted_back_up_include(self):
        clean = self.run_check(self.ROOT)
        self.assertEqual(clean.returncode, 0, clean.stderr)
        with tempfile.TemporaryDirectory() as copy:
            for part in ("docs", "src", "core"):
                shutil.copytree(os.path.join(self.ROOT, part), os.path.join(copy, part))
            planted = os.path.join(copy, "src", "base", "log.cpp")
            with open(planted, encoding="utf-8") as handle:
                lines = handle.read().splitlines(keepends=True)
            lines.insert(1, '#include "app/wiring.h"\n')
            with open(planted, "w", encoding="utf-8") as handle:
                handle.writelines(lines)
            failed = self.run_check(copy)
        self.assertEqual(failed.returncode, 1)
        self.assertIn("src/base/log.cpp:2: includes src/app/wiring.h", failed.stderr)


if __name__ == "__main__":
    unittest.main()
