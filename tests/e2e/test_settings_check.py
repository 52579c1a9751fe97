"""The settings check on a staged tree: its settings check clean; with a
misspelt key and a clamped threshold the agent logs the findings on its
stderr at start and runs, the scanner reports the value it uses when it
reads it, and kvo-ctl check-config lists the same findings, and the
threshold above every rule's score, and exits 1."""

import re
import unittest

import harness

TYPO = ("config.proces_live_time: unknown key in [config] of mem_scan.ini, not read; "
        "did you mean process_live_time?")
CLAMPED = ('config.score_upload_threshold: "-1" is negative (1 to 11); '
           "the value used is 11")
SCANNER_CLAMPED = ('mem_trojans_conf.ini: [config] score_upload_threshold = "-1" is negative '
                   "(1 to 11); using 11")


class SettingsCheck(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.tree.cleanup)

    def test_the_staged_settings_check_clean(self):
        done = self.tree.ctl("check-config")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout, "settings: 8 files under %s/config checked, no findings\n"
                         % self.tree.path)

    def test_the_agent_logs_the_findings_at_start_and_runs(self):
        self.tree.set_ini("mem_scan.ini", "config", "proces_live_time", "60")
        self.tree.set_ini("mem_trojans_conf.ini", "config", "score_upload_threshold", "-1")
        agent = self.tree.start_scanning_agent()
        self.assertTrue(agent.wait_for_stderr("settings: 2 finding(s) under %s/config; "
                                              "starting anyway" % self.tree.path),
                        agent.stderr_text())
        stderr = agent.stderr_text()
        for finding in (TYPO, CLAMPED):
            line = next((l for l in stderr.splitlines() if l.endswith(finding)), None)
            self.assertIsNotNone(line, finding + "\n" + stderr)
            # "settings: FILE:LINE: SECTION.KEY: MESSAGE" at warning level
            self.assertRegex(line, r" W .*settings: %s/config/[a-z_]+\.ini:\d+: "
                             % re.escape(self.tree.path))
        # The scanner says what it does with the value when it reads it.
        self.assertTrue(agent.wait_for_stderr(SCANNER_CLAMPED), agent.stderr_text())
        self.assertTrue(agent.running())

        # The command loads the rules as well: no shipped rule scores 11.
        done = self.tree.ctl("check-config")
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 4, done.stdout)
        self.assertTrue(lines[0].endswith(TYPO), lines[0])
        self.assertTrue(lines[1].endswith(CLAMPED), lines[1])
        self.assertRegex(lines[2], r"config\.score_upload_threshold: 11 in force, above every "
                         r"rule's score \(the highest of the \d+ rules is \d+\): nothing is "
                         r"dumped or reported$")
        self.assertEqual(lines[3], "settings: 3 findings in 2 files under %s/config"
                         % self.tree.path)
        self.assertEqual(agent.stop(), 0, agent.stderr_text())


if __name__ == "__main__":
    unittest.main()
