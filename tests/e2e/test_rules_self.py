"""The shipped rules match neither what holds them nor ordinary processes.

Processes that hold the compiled rules (a copy of config/mmdt.db, yara and
yarac with the rules loaded or just compiled) and processes that each hold
one rule file's text (as bytes, as a str, and as UTF-16; vim open on it)
match no rule: once
the engine runs in the agent, the agent, kvo-scan, yara and an editor open on
a rule file must not look infected.

Then ordinary processes (a JVM, Python, the build's sleeper) are walked
by the agent with the shipped rules and scanned by kvo-scan together with
the agent, and nothing may match. Only processes this test started are
scanned, never the host's."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

RULE_SOURCES = sorted(glob.glob(os.path.join(harness.SOURCE_DIR, "src", "engine", "rules", "*.yar")))
YARA, YARAC, VIM = harness.program("yara"), harness.program("yarac"), harness.program("vim")
JAVA, JAVAC = harness.program("java"), harness.program("javac")
SYS_OPENAT = 257
SYS_WAITS = {"7", "23", "270", "271"}  # poll, select, pselect6, ppoll

# Holds a file as bytes, as text and as UTF-16, then waits to be scanned.
HOLDER = ("import sys, time\n"
          "raw = open(sys.argv[1], 'rb').read()\n"
          "text = raw.decode('latin-1')\n"
          "keep = [raw, text, text.encode('utf-16-le')]\n"
          "print('ready', flush=True)\n"
          "time.sleep(600)\n")
# An ordinary Python program: a few modules loaded, some work done.
PLAIN_PYTHON = ("import json, sqlite3, ssl, hashlib, re, time\n"
                "db = sqlite3.connect(':memory:'); db.execute('create table t(a)')\n"
                "data = json.dumps({'k': [hashlib.sha256(b'x').hexdigest()] * 100})\n"
                "print('ready', flush=True)\n"
                "time.sleep(600)\n")


def blocked_in_open(pid):
    """True when pid sleeps in openat: yara or yarac waiting on the FIFO,
    after the rules were loaded or compiled."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0] == str(SYS_OPENAT)
    except (OSError, IndexError):
        return False


def waiting_for_input(pid):
    """True when pid sleeps in poll or select: an editor that has read its
    file and waits for keys."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0] in SYS_WAITS
    except (OSError, IndexError):
        return False


def read_proc(pid, name):
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read()
    except OSError:
        return None


class Processes(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        self.work = tempfile.mkdtemp(prefix="kvo-self-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.children = harness.Children()
        self.addCleanup(self.children.stop)

    def scan(self, pids):
        """kvo-scan with the tree's rules over pids: (status, hits as (pid,
        rule id) pairs, all output)."""
        done = subprocess.run([self.tree.file("bin/kvo-scan"), "--no-throttle"] + [str(p) for p in pids],
                              capture_output=True, text=True, timeout=harness.DEADLINE_S * 10)
        hits = []
        for line in done.stdout.splitlines():
            parts = line.split()
            if len(parts) >= 2:
                hits.append((int(parts[0]), parts[1]))
        return done.returncode, hits, done.stdout + done.stderr

    def test_processes_holding_the_rules_match_nothing(self):
        db = self.tree.config("mmdt.db")
        self.assertTrue(os.path.isfile(db))
        held = {}
        for path in [db] + RULE_SOURCES:
            held[self.children.start([sys.executable, "-c", HOLDER, path]).pid] = "holds " + os.path.basename(path)
        if YARA and YARAC:
            # yara and yarac keep the rules in libyara's own memory while they
            # wait to open a FIFO that no one ever opens from the other side.
            # Each waits on a FIFO of its own: a writer's open would complete
            # a reader's.
            with open(db, "rb") as f:
                compiled = f.read(4) == b"YARA"
            runs = {"yara mmdt.db": [YARA] + (["-C"] if compiled else []) + [db],
                    "yarac of every source": [YARAC] + RULE_SOURCES}
            for source in RULE_SOURCES:
                runs["yara " + os.path.basename(source)] = [YARA, source]
            for i, (label, cmd) in enumerate(runs.items()):
                fifo = os.path.join(self.work, "fifo%d" % i)
                os.mkfifo(fifo)
                p = self.children.start(cmd + [fifo], ready=False)
                self.assertTrue(harness.wait_until(lambda: blocked_in_open(p.pid)), label)
                held[p.pid] = label
        if VIM:
            # An editor open on each rule file, on a terminal of its own.
            for source in RULE_SOURCES:
                master, slave = os.openpty()
                self.addCleanup(os.close, master)
                p = subprocess.Popen([VIM, "-n", "-R", "-u", "NONE", source], stdin=slave, stdout=slave,
                                     stderr=slave, env=dict(os.environ, TERM="xterm"))
                os.close(slave)
                self.children.append(p)
                self.assertTrue(harness.wait_until(lambda: waiting_for_input(p.pid)), source)
                held[p.pid] = "vim on " + os.path.basename(source)
        status, hits, text = self.scan(held)
        self.assertEqual(hits, [], "\n".join("%s: %s" % (held.get(p, p), r) for p, r in hits))
        self.assertEqual(status, 0, text)

    def test_meta_of_the_wrong_type_is_logged_at_load(self):
        # The build refuses such a rule (src/engine/rules/check_meta.py); rules
        # from elsewhere still load, and the log names the rule and the key.
        rules = os.path.join(self.work, "bad_meta.yar")
        with open(rules, "w") as f:
            f.write('rule Text_Score\n{\n    meta:\n        id = "X-0001"\n        score = "9"\n'
                    '        type = "webShell"\n    condition:\n        false\n}\n')
        p = self.children.start([sys.executable, "-c", PLAIN_PYTHON])
        done = subprocess.run([self.tree.file("bin/kvo-scan"), "--rules", rules, str(p.pid)],
                              capture_output=True, text=True, timeout=harness.DEADLINE_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("rule Text_Score: meta score is text, expected an integer 0..4294967295; "
                      "the default is used", done.stderr)
        self.assertIn("rule Text_Score: meta type is text, expected 1, 2", done.stderr)

    @unittest.skipUnless(JAVA and JAVAC, "no JDK (Debian package openjdk-17-jdk-headless)")
    def test_no_rule_matches_ordinary_processes_or_the_agent_that_scanned_them(self):
        srv = os.path.join(self.work, "srv")
        jvm = os.path.join(harness.HERE, "jvm")
        sources = [os.path.join(d, n) for d, _, ns in os.walk(os.path.join(jvm, "server")) for n in ns]
        subprocess.run(harness.java_cmd([JAVAC, "-nowarn", "-d", srv, os.path.join(jvm, "Victim.java")] + sources),
                       check=True, capture_output=True)
        ordinary = [self.children.start(harness.java_cmd([JAVA, "-Xmx128m", "-cp", srv, "Victim", self.work,
                                                          "none"])).pid,
                    self.children.start([sys.executable, "-c", PLAIN_PYTHON]).pid,
                    self.children.start([harness.sleeper(), "600"], ready=False).pid]
        # The agent's walk (this test's processes only) scans them first, so
        # the agent holds the last windows it read when it is scanned itself.
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")
        self.tree.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        agent = self.tree.start_scanning_agent()
        self.assertTrue(self.tree.wait_old_enough(ordinary))
        status, hits, text = self.scan(ordinary + [agent.pid])
        self.assertEqual(hits, [], "\n".join("%d %s: %s" % (p, r, read_proc(p, "cmdline"))
                                             for p, r in hits))
        self.assertEqual(status, 0, text)
        self.assertTrue(agent.running())


if __name__ == "__main__":
    unittest.main()
