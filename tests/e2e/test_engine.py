"""The operator's scan on an installed tree: kvo-scan with the tree's own
rules (config/mmdt.db), strategy and storage settings against live processes,
the way docs/rules.md tells an operator to prove detection."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TEST_RULE = "KVO-TEST-0001"
# The test string is put together inside the process, so the command line
# (and this file) hold only its two pieces.
PLANTED = ("import sys, time\n"
           "a = sys.argv[1]; b = sys.argv[2]\n"
           "s = (a + b).encode()\n"
           "print('ready', flush=True)\n"
           "time.sleep(600)\n")
PIECES = harness.TEST_PIECES
PLAIN = "import time\nprint('ready', flush=True)\ntime.sleep(600)\n"


class Engine(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        self.children = harness.Children()
        self.addCleanup(self.children.stop)

    def start_python(self, code, *args):
        p = subprocess.Popen([sys.executable, "-c", code] + list(args),
                             stdout=subprocess.PIPE, text=True)
        self.children.append(p)
        self.assertEqual(p.stdout.readline().strip(), "ready")
        return p.pid

    def scan(self, *args):
        return subprocess.run([self.tree.file("bin/kvo-scan")] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=harness.DEADLINE_S * 5)

    def test_planted_test_string_is_found_with_the_installed_rules(self):
        pid = self.start_python(PLANTED, *PIECES)
        done = self.scan("--json", str(pid))
        self.assertEqual(done.returncode, 1, done.stderr)
        hits = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
        ids = {h["rule_id"] for h in hits}
        self.assertIn(TEST_RULE, ids, done.stdout)
        self.assertTrue(all(h.get("pid") == pid for h in hits), done.stdout)

    def test_clean_process_and_missing_process(self):
        pid = self.start_python(PLAIN)
        clean = self.scan(str(pid))
        self.assertEqual(clean.returncode, 0, clean.stdout + clean.stderr)
        self.assertEqual(clean.stdout.strip(), "")
        gone = self.scan(str(harness.pid_above_limit()))
        self.assertEqual(gone.returncode, 2, gone.stdout + gone.stderr)


if __name__ == "__main__":
    unittest.main()
