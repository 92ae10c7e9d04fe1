#!/usr/bin/env python3
"""The layering check on small trees of its own: each wrong include is named by file, line and
the row it breaks, and a table the check cannot read fails rather than passing nothing."""

import io
import os
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import check_layering  # noqa: E402

RULES = """# A tree

The seam is runtime/os/os.h (`runtime/os/`); a backend goes to runtime/os/<platform>/, a module
is plug/a.* and cmd_<name>.cc a command; notes/ is no folder of the tree, nor https://x.org/a/b.

## The layering

| layer or room | may include |
|---|---|
| the plug-in: `plug/` `probe/` | itself, `platform/` |
| `platform/` | itself |
| `runtime/os/` | itself |
| `runtime/host/base/` | itself, `runtime/os/` |
| `runtime/host/upper/` | itself, `runtime/host/base/`, `plug/words.h` |
| the top: `runtime/host/` | itself, `runtime/os/` |
| `runtime/` | itself |
| `tests/` | anything |

Not held yet:

| file | includes | held once |
|---|---|---|
{pending}
"""

# Every file includes only what its row allows.
CLEAN = {
    "plug/a.cc": '#include "plug/a.h"\n#include "HBase.h"\n#include "probe/p.h"\n#include <string>\n',
    "plug/a.h": "#pragma once\n",
    "plug/words.h": "#pragma once\n",
    "probe/p.h": '#include "a_local.h"\n',
    "probe/a_local.h": "#pragma once\n",
    "platform/HBase.h": "#pragma once\n",
    "runtime/os/os.h": "#pragma once\n",
    "runtime/os/linux/os_linux.cc": '#include "runtime/os/os.h"\n#include "../os.h"\n',
    "runtime/host/base/log.h": '#include "runtime/os/os.h"\n',
    "runtime/host/upper/take.cc": '#include "runtime/host/base/log.h"\n#include "plug/words.h"\n',
    "runtime/host/host.h": '#include "runtime/host/upper/take.cc"\n',
    "tests/t.cc": '#include "runtime/host/host.h"\n#include "plug/a.h"\n',
    "build/debug/gen.cc": '#include "nowhere.h"\n',      # a build tree is not the tree's
    "docs/notes.txt": '#include "nowhere.h"\n',           # not a source
}


class Tree:
    def __init__(self, files, pending=""):
        self.dir = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.dir.name, "src")
        # A header beside the tree, which an include may reach with enough "../".
        with open(os.path.join(self.dir.name, "outside.h"), "w") as f:
            f.write("#pragma once\n")
        for path, text in {**CLEAN, **files}.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        self.rules = os.path.join(self.root, "docs", "ARCHITECTURE.md")
        os.makedirs(os.path.dirname(self.rules), exist_ok=True)
        with open(self.rules, "w") as f:
            f.write(RULES.format(pending=pending))

    def problems(self):
        return check_layering.check(self.root, self.rules)[0]

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.dir.cleanup()


class LayeringCheck(unittest.TestCase):
    def test_a_clean_tree_passes(self):
        with Tree({}) as t:
            problems, count = check_layering.check(t.root, t.rules)
            self.assertEqual(problems, [])
            self.assertEqual(count, 12)

    def test_one_wrong_include_fails_naming_file_line_and_rule(self):
        with Tree({"runtime/host/base/lock.cc": '// the lock\n\n#include "runtime/host/upper/take.cc"\n'}) as t:
            out = io.StringIO()
            with redirect_stdout(out):
                rc = check_layering.main(["--root", t.root])
            self.assertEqual(rc, 1)
            self.assertIn("runtime/host/base/lock.cc:3: includes runtime/host/upper/take.cc: "
                          "runtime/host/base/ may include only itself, runtime/os/ "
                          "(ARCHITECTURE.md, line 13)", out.getvalue())
            # The program as ctest runs it says the same and exits 1.
            run = subprocess.run([sys.executable, os.path.join(HERE, "check_layering.py"), "--root", t.root],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn("runtime/host/base/lock.cc:3:", run.stdout)

    def test_each_kind_of_wrong_include_is_caught(self):
        cases = [
            # (file, its text, what the problem names)
            ("runtime/host/base/x.cc", '#include "runtime/host/host.h"\n',     # the top, from a room
             "runtime/host/base/x.cc:1: includes runtime/host/host.h: runtime/host/base/ may include"),
            ("runtime/host/upper/x.cc", '#include "plug/a.h"\n',               # one plug-in file only
             "runtime/host/upper/x.cc:1: includes plug/a.h:"),
            ("plug/x.cc", '#include "runtime/os/os.h"\n',                      # the plug-in, below
             "plug/x.cc:1: includes runtime/os/os.h: the plug-in: plug/ probe/ may include only itself, platform/"),
            ("runtime/os/x.cc", '#include "tests/t.cc"\n',                     # runtime, the tests
             "runtime/os/x.cc:1: includes tests/t.cc: runtime/os/ may include only itself"),
            ("runtime/os/x.cc", '#include "HBase.h"\n',                        # by the search path
             "runtime/os/x.cc:1: includes platform/HBase.h:"),
            ("runtime/os/x.cc", "#include <runtime/host/host.h>\n",            # in angle brackets
             "runtime/os/x.cc:1: includes runtime/host/host.h:"),
            ("runtime/host/base/x.cc", '#include "../upper/take.cc"\n',        # by a relative path
             "runtime/host/base/x.cc:1: includes runtime/host/upper/take.cc:"),
            ("runtime/host/base/x.cc", ' #  include "runtime/host/host.h"  // spaced\n',
             "runtime/host/base/x.cc:1: includes runtime/host/host.h:"),
            ("runtime/os/x.cc", '#include "missing.h"\n',                      # a name found nowhere
             'runtime/os/x.cc:1: includes "missing.h", which is not in the tree'),
            ("runtime/os/x.cc", '#include "../../../outside.h"\n',
             'runtime/os/x.cc:1: includes "../../../outside.h", which is not in the tree'),
            ("tools/x.cc", "int x;\n",                                        # in no row
             "tools/x.cc: is in no layer of the table in ARCHITECTURE.md"),
        ]
        for path, text, said in cases:
            with self.subTest(path=path, text=text), Tree({path: text}) as t:
                problems = t.problems()
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(said), problems)

    def test_what_is_not_a_wrong_include(self):
        for path, text in [
            ("runtime/os/x.cc", "#include <vector>\n"),                        # the system's
            ("runtime/os/x.cc", '// #include "tests/t.cc"\n'),                 # a comment
            ("runtime/os/x.cc", '#define X "tests/t.cc"\n'),
            ("runtime/os/x.cc", "#include TEXT_OF_A_MACRO\n"),
            ("tests/x.cc", '#include "runtime/os/os.h"\n#include "plug/a.h"\n'),  # anything
        ]:
            with self.subTest(text=text), Tree({path: text}) as t:
                self.assertEqual(t.problems(), [])

    def test_an_include_not_held_yet_passes_while_it_lasts(self):
        row = "| `runtime/os/linux/os_linux.cc` | `platform/HBase.h` | the seam holds its own |"
        with Tree({"runtime/os/linux/os_linux.cc": '#include "HBase.h"\n'}, row) as t:
            self.assertEqual(t.problems(), [])
        with Tree({}, row) as t:    # gone from the file: the row must go too
            problems = t.problems()
            self.assertEqual(len(problems), 1, problems)
            self.assertIn("ARCHITECTURE.md:23: runtime/os/linux/os_linux.cc no longer includes platform/HBase.h",
                          problems[0])
        # It lets that one include through, no other.
        with Tree({"runtime/os/linux/os_linux.cc": '#include "HBase.h"\n#include "plug/a.h"\n'}, row) as t:
            problems = t.problems()
            self.assertEqual(len(problems), 1, problems)
            self.assertTrue(problems[0].startswith("runtime/os/linux/os_linux.cc:2: includes plug/a.h"), problems)

    def test_a_path_the_document_names_is_in_the_tree(self):
        for old, new, line in [("runtime/os/os.h", "runtime/os/seam.h", 3), ("`runtime/os/`", "`runtime/oss/`", 3),
                               ("plug/a.*", "plug/b.*", 4)]:
            with self.subTest(new=new), Tree({}) as t:
                with open(t.rules) as f:
                    text = f.read()
                with open(t.rules, "w") as f:
                    f.write(text.replace(old, new, 1))
                self.assertEqual(t.problems(), [f"ARCHITECTURE.md:{line}: names {new.strip('`')}, which is not in the tree"])

    def test_tables_it_cannot_read_fail(self):
        good = "| `runtime/os/` | itself |"
        cases = [
            (good.replace("`runtime/os/`", "`runtime/os`"), "ARCHITECTURE.md:12: the first column names folders"),
            (good.replace("itself |", "itself | more |"), "ARCHITECTURE.md:12: a row of the layering needs two columns"),
            (good + "\n| `runtime/os/` | itself |", "ARCHITECTURE.md:13: runtime/os/ is already the row of line 12"),
            (good.replace("itself", "itself, `runtime/gone/`"),
             "ARCHITECTURE.md:12: names runtime/gone/, which is not in the tree"),
        ]
        for line, said in cases:
            with self.subTest(line=line), Tree({}) as t:
                with open(t.rules) as f:
                    text = f.read()
                with open(t.rules, "w") as f:
                    f.write(text.replace(good, line))
                problems = t.problems()
                self.assertTrue(any(p.startswith(said) for p in problems), problems)
        for text, said in [("# No rules\n", 'no heading "## The layering"'),
                           ("## The layering\n\nprose only\n", "no table"),
                           ("## The layering\n\n| layer or room | may include |\n|---|---|\n\n", "has no rows")]:
            with self.subTest(text=text), Tree({}) as t:
                with open(t.rules, "w") as f:
                    f.write(text)
                problems = t.problems()
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(said, problems[0])
        with Tree({}) as t:
            problems = check_layering.check(t.root, os.path.join(t.root, "absent.md"))[0]
            self.assertEqual(len(problems), 1)
            self.assertIn("absent.md: cannot be read", problems[0])


class TheDocumentsRules(unittest.TestCase):
    """The layering's fixed points, read from docs/ARCHITECTURE.md itself: loosening one to let
    an include through is a change of this test too, not of the table alone."""

    def test_what_may_include_what(self):
        rules = os.path.join(HERE, "..", "..", "docs", "ARCHITECTURE.md")
        rows, _, problems = check_layering.read_rules(rules)
        self.assertEqual(problems, [])
        ah = "runtime/agenthost/"
        cases = [
            # (a file, a file it includes, whether it may)
            ("monitor/m.cc", "platform/HString.h", True),
            ("probes/p.cc", "monitor/m.h", True),
            ("monitor/m.cc", "runtime/os/os.h", False),
            ("policy/p.cc", "runtime/quillfern/HString.cc", False),
            ("audit/a.h", ah + "service/log.h", False),
            ("platform/HString.h", "runtime/quillfern/portable_fs.h", False),
            ("runtime/os/os.h", "platform/HString.h", False),
            ("runtime/os/linux/os_linux.cc", "runtime/quillfern/portable_fs.h", False),
            ("runtime/os/linux/os_linux.cc", "runtime/os/os.h", True),
            ("runtime/quillfern/HArchive.cc", "runtime/os/os.h", True),
            ("runtime/quillfern/HArchive.cc", "runtime/datacenter/d.h", False),
            ("runtime/netstat/n.cc", ah + "agent_host.h", False),
            ("runtime/sim/machine.cc", "runtime/quillfern/portable_fs.h", True),
            ("runtime/sim/machine.cc", ah + "config/config.h", False),
            (ah + "service/log.cc", ah + "config/config.h", False),
            (ah + "config/take.cc", ah + "service/log.h", True),
            (ah + "config/take.cc", ah + "server/client.h", False),
            (ah + "config/policy_check.cc", "policy/HPolicyText.h", True),
            (ah + "config/policy_check.cc", "policy/HPalGlobal.h", False),
            (ah + "server/client.cc", ah + "config/config.h", True),
            (ah + "server/client.cc", ah + "delivery/outbox.h", False),
            (ah + "delivery/destinations.h", ah + "server/client.h", True),
            (ah + "delivery/delivery.cc", ah + "alarms/center.h", False),
            (ah + "alarms/sinks.cc", ah + "protection/drop.h", False),
            (ah + "protection/drop.cc", ah + "delivery/outbox.h", False),
            (ah + "delivery/relp_sink.cc", ah + "agent_host.h", False),
            (ah + "protection/unblock.cc", ah + "agent_os.h", False),
            (ah + "agent_host.cc", ah + "delivery/outbox.h", True),
            (ah + "agent_host.cc", "agent/hosting.h", False),
            (ah + "service/state.cc", "tests/support/child_process.h", False),
            ("runtime/os/linux/process.cc", "agent/commands.h", False),
            ("agent/cmd_run.cc", ah + "agent_host.h", True),
            ("agent/cmd_run.cc", "platform/HDataCenter.h", True),
            ("agent/cmd_run.cc", "tests/support/child_process.h", False),
            ("tests/unit/agent/docs_test.cc", "agent/plugin_loader.h", True),
            ("bench/bench_connections.cc", "tests/integration/linux/netns.h", True),
        ]
        for path, target, may in cases:
            with self.subTest(path=path, target=target):
                row = check_layering.row_of(rows, path)
                self.assertIsNotNone(row)
                self.assertEqual(row.may_include(target), may, row.rule())


if __name__ == "__main__":
    unittest.main()
