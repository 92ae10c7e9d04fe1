#!/usr/bin/env python3
"""The test run's tools: scripts/skip-summary and tests/userns-root.

    tools_test.py CASE      (one ctest entry per case; exit 0 passed, 77 skipped)"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
SUMMARY = os.path.join(TOP, "scripts", "skip-summary")
LAUNCHER = os.path.join(TOP, "tests", "userns-root")

# As ctest writes it: a test that passed, two skipped for one reason, one for another (one
# gtest's, one Python's), one that ran although its output says "Skipped" in passing, and one
# whose program was not there (a failure, not a skip).
JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="7" failures="0" skipped="5">
  <testcase name="A.Passes" status="run"><system-out>[  PASSED  ] 1 test.</system-out></testcase>
  <testcase name="B.One" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>x.cc:3: Skipped
needs root: makes network namespaces
[  SKIPPED ] B.One</system-out></testcase>
  <testcase name="B.Two" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>x.cc:9: Skipped
needs root: makes network namespaces
[  SKIPPED ] B.Two</system-out></testcase>
  <testcase name="C.One" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>y.cc:1: Skipped
rsyslog is not installed
[  SKIPPED ] C.One</system-out></testcase>
  <testcase name="D.Said" status="run"><system-out>the log says: Skipped
nothing</system-out></testcase>
  <testcase name="E.Python" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>test_x (__main__.T.test_x) ... skipped 'rsyslog is not installed'</system-out></testcase>
  <testcase name="F.Missing" status="notrun"><skipped message="Unable to find executable"/></testcase>
</testsuite>
"""


class Tools(unittest.TestCase):
    def test_skips_are_counted_by_reason(self):
        d = tempfile.mkdtemp(prefix="pal-skips-")
        self.addCleanup(shutil.rmtree, d)
        path = os.path.join(d, "skips.xml")
        with open(path, "w") as f:
            f.write(JUNIT)
        p = subprocess.run([sys.executable, SUMMARY, path, os.path.join(d, "missing.xml")],
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertIn("missing.xml", lines[0])  # a file that is not there is named, not skipped over
        self.assertEqual(lines[1:], ["skipped tests: 4", "     2  needs root: makes network namespaces",
                                     "     2  rsyslog is not installed",
                                     "tests that could not run (failed): 1", "     1  Unable to find executable"])

    def test_root_suites_run_as_root_of_a_user_namespace(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: runs the launcher as another user (setpriv)")
        probe = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare", "--user",
                                "--map-root-user", "true"], capture_output=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("user namespaces are not allowed here")
        as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", LAUNCHER, "Needs|Other"]
        # The root folder belongs to the namespace's root only under the launcher's own root.
        script = "id -u; stat -c %u /; test -n \"$CORVANE_TEST_USERNS\" && echo userns"
        cases = [("Needs.Root", "0\n0\nuserns\n"),           # a root suite: root of its namespace
                 ("Inst/Other.Root/1", "0\n0\nuserns\n"),   # a parametrized one
                 ("Plain.Test", "65534\n0\n")]              # any other: the user as it is
        for filt, want in cases:
            p = subprocess.run(as_user + ["/bin/sh", "-c", script, "sh", "--gtest_filter=" + filt],
                               capture_output=True, text=True, cwd="/")
            self.assertEqual(p.stdout, want, "%s: %s%s" % (filt, p.stdout, p.stderr))
        # As root, or without a filter (the test list), it runs as it is.
        p = subprocess.run([LAUNCHER, "Needs", "/bin/sh", "-c", "id -u; echo ${CORVANE_TEST_USERNS:-none}", "sh",
                            "--gtest_filter=Needs.Root"], capture_output=True, text=True)
        self.assertEqual(p.stdout, "0\nnone\n")


if __name__ == "__main__":
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite([Tools(sys.argv[1])]))
    if result.skipped and result.wasSuccessful() and not result.testsRun - len(result.skipped):
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
