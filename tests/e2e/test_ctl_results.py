"""The operator's programs say what they did: --version on each of them,
and kvo-ctl scan-pid waiting for the scan's outcome and printing it with an
exit status."""

import os
import re
import subprocess
import sys
import unittest

import harness

TEST_RULE, PIECES, PLANTED = harness.TEST_RULE, harness.TEST_PIECES, harness.PLANTED
PYTHON = os.path.realpath(sys.executable)
KTHREAD = 0x00200000  # PF_KTHREAD in field 9 of /proc/PID/stat


def kernel_thread():
    """The pid of a kernel thread of this pid space, or None."""
    for name in sorted(os.listdir("/proc"), key=lambda n: (len(n), n)):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[6]) & KTHREAD:
            return int(name)
    return None


def ended_pid():
    """The pid of a process that has ended and been reaped."""
    p = subprocess.Popen([harness.sleeper(), "0"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL)
    p.wait()
    return p.pid

# The build's version as CMake gave it (project(... VERSION ...)).
def build_version():
    with open(os.path.join(harness.build_dir(), "generated", "kvo_version.h")) as f:
        return re.search(r'#define KVO_VERSION "([^"]+)"', f.read()).group(1)


class Version(unittest.TestCase):
    def test_every_program_prints_its_version(self):
        version = build_version()
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        with harness.Tree("ctl_version") as tree:
            for name in ("kvo-agent", "kvo-ctl", "kvo-scan"):
                with self.subTest(program=name):
                    done = subprocess.run([tree.file("bin/" + name), "--version"],
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          text=True, timeout=harness.DEADLINE_S)
                    self.assertEqual((done.returncode, done.stdout, done.stderr),
                                     (0, "%s %s\n" % (name, version), ""))


class ScanPid(unittest.TestCase):
    """kvo-ctl scan-pid against a running agent: each outcome with its line
    and exit status, and the reply of command 3 itself unchanged."""

    @classmethod
    def setUpClass(cls):
        cls.tree = harness.Tree("ctl_scan_pid")
        cls.children = harness.Children()
        try:
            script = cls.tree.file("planted.py")
            with open(script, "w") as f:
                f.write(PLANTED)
            cls.planted = cls.children.start([PYTHON, script, *PIECES])
            cls.clean = cls.children.start([harness.sleeper(), "600"], ready=False)
            cls.agent = cls.tree.start_scanning_agent()
        except BaseException:
            cls.children.stop()
            cls.tree.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.children.stop()
        cls.tree.cleanup()

    def scan_pid(self, pid):
        return self.tree.ctl("scan-pid", str(pid))

    def test_each_outcome_with_its_exit_status(self):
        cases = [
            # (what, pid, exit status, the line's start, a text in the line)
            ("matched", self.planted.pid, 1, "pid %d: matched: " % self.planted.pid, TEST_RULE),
            ("clean", self.clean.pid, 0, "pid %d: clean: " % self.clean.pid, "no rule matched"),
            ("above pid_max", harness.pid_above_limit(), 8,
             "pid %d: no such process" % harness.pid_above_limit(), ""),
            ("ended", ended_pid(), 8, "pid ", "no such process"),
        ]
        kthread = kernel_thread()
        if kthread is not None:
            cases.append(("kernel thread", kthread, 9, "pid %d: not scannable: " % kthread,
                          "kernel thread"))
        for what, pid, code, start, text in cases:
            with self.subTest(what):
                done = self.scan_pid(pid)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertTrue(done.stdout.startswith(start), done.stdout)
                self.assertIn(text, done.stdout)
                self.assertEqual(len(done.stdout.splitlines()), 1, done.stdout)
        # A match found again is still a match, not reported a second time
        # within the filter's window.
        again = self.scan_pid(self.planted.pid)
        self.assertEqual(again.returncode, 1, again.stdout + again.stderr)
        self.assertIn("not reported again", again.stdout)

    def test_command_3_still_answers_recv_succ(self):
        for pid in (self.planted.pid, self.clean.pid, harness.pid_above_limit()):
            with self.subTest(pid=pid):
                done = self.tree.ctl("cmd", "3", str(pid))
                self.assertEqual((done.returncode, done.stdout), (0, "recv_succ\n"), done.stderr)

    def test_prints_show_on_the_terminal(self):
        cases = [
            ("print-config", ["=====print_all_config=====", "=== proc_live_time:   [%s]"
                              % self.tree.get_ini("mem_scan.ini", "config", "process_live_time")]),
            ("print-status", ["=====print_scan_status=====", "mem_scan:memory trojans"]),
            ("print-api", ["=====print_api_info=====", "=== api_event_id: MEMTROJANS"]),
        ]
        for verb, lines in cases:
            with self.subTest(verb):
                done = self.tree.ctl(verb)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                out = done.stdout.splitlines()
                self.assertEqual(out[0], "recv_succ")
                self.assertEqual(out[1], lines[0])
                for line in lines[1:]:
                    self.assertIn(line, out)
                self.assertEqual(out[-1], "The output went to the plugin's log as well: %s"
                                 % self.tree.log_path())

    def test_no_such_process_is_said_without_the_agent(self):
        # No agent on this tree: the answer cannot have waited for one.
        with harness.Tree("ctl_scan_pid_none") as tree:
            pid = harness.pid_above_limit()
            done = tree.ctl("scan-pid", str(pid))
            self.assertEqual((done.returncode, done.stdout), (8, "pid %d: no such process\n" % pid),
                             done.stderr)
            done = tree.ctl("scan-pid", str(os.getpid()))
            self.assertEqual(done.returncode, 3, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
