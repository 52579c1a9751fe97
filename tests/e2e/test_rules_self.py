"""The shipped rules match neither what holds them nor ordinary processes.

Processes that hold the compiled rules (a copy of config/mmdt.db, yara and
yarac with the rules loaded or just compiled) and processes that each hold
one rule file's text (as bytes, as a str, and as UTF-16; vim open on it)
match no rule: once
the engine runs in the agent, the agent, kvo-scan, yara and an editor open on
a rule file must not look infected.

Then every process of this machine is scanned with the shipped rules while a
JVM, Python and the agent run, and nothing may match. Left out: kernel
threads, this test, the remote-command backend of the test machine and its
"bash /dev/fd/3" shells (which hold whatever was typed into them, rule texts
included), victims planted by tests running alongside (KVO_PLANTED=1 in their
environment, or the documented test string, which only ever is planted) and
scanners of other installation trees, which hold the windows they read from
those victims."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

RULE_SOURCES = sorted(glob.glob(os.path.join(harness.SOURCE_DIR, "src", "engine", "rules", "*.yar")))
YARA, YARAC, VIM = shutil.which("yara"), shutil.which("yarac"), shutil.which("vim")
JAVA, JAVAC = shutil.which("java"), shutil.which("javac")
TEST_RULE = "KVO-TEST-0001"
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
        self.children = []
        self.addCleanup(self.stop_children)

    def stop_children(self):
        for p in self.children:
            p.kill()
            p.wait()
            if p.stdout:
                p.stdout.close()

    def start(self, cmd, ready=True):
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             stdout=subprocess.PIPE if ready else subprocess.DEVNULL, text=True)
        self.children.append(p)
        if ready:
            self.assertEqual(p.stdout.readline().strip(), "ready", cmd)
        return p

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
            held[self.start([sys.executable, "-c", HOLDER, path]).pid] = "holds " + os.path.basename(path)
        if YARA and YARAC:
            # yara and yarac keep the rules in libyara's own memory while they
            # wait to open a FIFO that no one ever opens from the other side.
            # Each waits on a FIFO of its own: a writer's open would complete
            # a reader's.
            runs = {"yara -C mmdt.db": [YARA, "-C", db],
                    "yarac of every source": [YARAC] + RULE_SOURCES}
            for source in RULE_SOURCES:
                runs["yara " + os.path.basename(source)] = [YARA, source]
            for i, (label, cmd) in enumerate(runs.items()):
                fifo = os.path.join(self.work, "fifo%d" % i)
                os.mkfifo(fifo)
                p = self.start(cmd + [fifo], ready=False)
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
        p = self.start([sys.executable, "-c", PLAIN_PYTHON])
        done = subprocess.run([self.tree.file("bin/kvo-scan"), "--rules", rules, str(p.pid)],
                              capture_output=True, text=True, timeout=harness.DEADLINE_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("rule Text_Score: meta score is text, expected an integer 0..4294967295; "
                      "the default is used", done.stderr)
        self.assertIn("rule Text_Score: meta type is text, expected 1, 2", done.stderr)

    @unittest.skipUnless(JAVA and JAVAC, "no JDK (Debian package openjdk-17-jdk-headless)")
    def test_no_rule_matches_an_ordinary_process_of_this_machine(self):
        srv = os.path.join(self.work, "srv")
        jvm = os.path.join(harness.HERE, "jvm")
        sources = [os.path.join(d, n) for d, _, ns in os.walk(os.path.join(jvm, "server")) for n in ns]
        subprocess.run([JAVAC, "-nowarn", "-d", srv, os.path.join(jvm, "Victim.java")] + sources,
                       check=True, capture_output=True)
        ordinary = {self.start([JAVA, "-Xmx128m", "-cp", srv, "Victim", self.work, "none"]).pid,
                    self.start([sys.executable, "-c", PLAIN_PYTHON]).pid}
        # The agent's walk leaves interpreters, shells, JVMs and the test
        # machine's backend (which runs from a memfd) alone here: a scanner
        # holds the last windows it read, and those could be of a victim
        # planted by a test alongside, of a shell that rule texts were typed
        # into, or the backend's own image in memory.
        self.tree.set_ini("windows_strategy.ini", "process", "exclude",
                          "java;python*;perl*;bash;sh;dash;binary_backend;process_api;/memfd:*")
        agent = self.tree.start_agent()
        self.assertTrue(agent.running())
        time.sleep(1.0)
        pids = self.ordinary_pids()
        self.assertTrue(ordinary <= set(pids) and agent.pid in pids)
        status, hits, text = self.scan(pids)
        found = [(p, r) for p, r in hits if r != TEST_RULE and not self.left_out(p)]
        self.assertEqual(found, [], "\n".join("%d %s: %s" % (p, r, read_proc(p, "cmdline")) for p, r in found))
        self.assertTrue(agent.running())

    def ordinary_pids(self):
        pids = []
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            pid = int(d)
            stat = read_proc(pid, "stat")
            cmd = read_proc(pid, "cmdline")
            if not stat or not cmd or pid in (1, os.getpid()):
                continue
            ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
            if ppid == 2 or b"line_io_tools/" in cmd or cmd == b"bash\0/dev/fd/3\0":
                continue
            pids.append(pid)
        return pids

    def left_out(self, pid):
        """Planted victims, the scanners of other trees (see above), and the
        processes of the unit tests running alongside (their victims hold
        rule samples on purpose): a process whose program or an ancestor's
        is a test program of this build, or runs the unit tests' scripts."""
        env = read_proc(pid, "environ") or b""
        cmd = read_proc(pid, "cmdline") or b""
        if b"KVO_PLANTED=1\0" in env or b"KVO-MEMSCAN-" in cmd:
            return True
        scanner = any(s in cmd for s in (b"kvo-agent", b"kvo-scan", b"yara"))
        if scanner and self.tree.path.encode() not in cmd:
            return True
        tests_dir = os.path.join(os.path.realpath(harness.build_dir()), "tests") + "/"
        seen = 0
        while pid > 1 and seen < 64:
            try:
                exe = os.readlink("/proc/%d/exe" % pid)
            except OSError:
                exe = ""
            line = read_proc(pid, "cmdline") or b""
            if exe.startswith(tests_dir) or b"/tests/unit/" in line:
                return True
            stat = read_proc(pid, "stat")
            if not stat:
                break
            pid = int(stat[stat.rindex(b")") + 2:].split()[1])
            seen += 1
        return False


if __name__ == "__main__":
    unittest.main()
