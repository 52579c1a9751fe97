"""End-to-end harness: a fresh installation tree per test, a real kvo-agent
on it, kvo-ctl against it, and waits on the log files.

    with harness.Tree("my_test") as tree:
        agent = tree.start_scanning_agent()
        assert tree.ctl("status").returncode == 0
        assert agent.stop() == 0

The build directory comes from the environment (KVO_BUILD_DIR, set by CTest)
or defaults to ../../build next to this file. The tree is installed from the
build with "cmake --install"; a tree that cannot be installed fails the test
(a partial build is not tested as if it were the product).

Every tree's walk is limited to the processes this test started
(walk_pid_tree = the test's own pid), so a test takes as long on a busy host
as on a quiet one and never scans the host's programs.

Waits poll with generous deadlines: they say whether something happened, not
how fast; a test that needs time to pass (a process to grow older than
process_live_time, a commit) waits for the log line that says it happened.
Timing belongs in bench/.

Nothing a test makes is shared in /tmp: every temporary file and folder of
a test process (tempfile's, the trees, the HTTPS receivers', the Java
servers') lies in one folder of that process, removed with all it holds when
the process ends, and every JVM a test starts gets JVM_OPTIONS.
"""

import atexit
import errno
import functools
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
DEADLINE_S = 60.0
POLL_S = 0.05
# The scanner's lines at the start and the end of its worker.
STARTED = "memory scan start success"
EXITED = "memory scan thread exit."
# kvo-ctl's exit codes for print-config FILE (docs/kvo-ctl.md).
CTL_FILE_ERROR = 5
CTL_NOT_SET = 7
VAR_DIRS = ("var/data", "var/log/agent/mem_scan", "var/mem_block", "var/run", "var/upload")
# Without its perf-data file: HotSpot keeps that file in the host's shared
# /tmp/hsperfdata_USER/PID whatever java.io.tmpdir says, where another JVM
# (of a second copy of the suite, of a container with pids of its own) may
# hold the name, and its warning about that comes on the standard output a
# test reads "ready" from.
JVM_OPTIONS = ("-XX:-UsePerfData",)
JDK_PROGRAMS = ("java", "javac", "jar", "jcmd")


def _own_tmp_root():
    """The test process's temporary folder, made the default of tempfile,
    removed at exit by the process that made it (never by a fork of it).
    Mode 0755: servers run as their own users (postgres, www-data) reach
    their folders below it. A short name: the trees below it hold unix
    sockets, whose paths must stay under 108 bytes."""
    root = tempfile.mkdtemp(prefix="kvo-")
    os.chmod(root, 0o755)
    owner = os.getpid()
    atexit.register(lambda: os.getpid() == owner and shutil.rmtree(root, ignore_errors=True))
    tempfile.tempdir = root
    return root


TMP_ROOT = _own_tmp_root()


def java_cmd(cmd):
    """cmd with JVM_OPTIONS when it runs a JDK program: java takes them as
    they are, javac, jar and jcmd as -J options."""
    cmd = list(cmd)
    name = os.path.basename(cmd[0])
    if name not in JDK_PROGRAMS:
        return cmd
    opts = list(JVM_OPTIONS) if name == "java" else ["-J" + o for o in JVM_OPTIONS]
    return [cmd[0], *opts, *cmd[1:]]


# ---- The shipped test rule and a process that holds its string ----------------

TEST_RULE = "KVO-TEST-0001"
# The test string in two pieces: a process puts it together in its memory,
# so no command line (and no test file) holds it whole.
TEST_PIECES = ("KVO-MEMSCAN-", "TEST-SIGNATURE-7f3a9c")
# A python program that holds the test string and says "ready":
# python3 SCRIPT *TEST_PIECES.
PLANTED = ("import sys, time\n"
           "s = (sys.argv[1] + sys.argv[2]).encode()\n"
           "print('ready', flush=True)\n"
           "time.sleep(600)\n")

# ---- Small file systems for the full-disk tests ---------------------------

def mount_tmpfs(path, size):
    """Mounts a tmpfs of size (mount's form: 256k, 1m) over path, mode 0700;
    the tests run as root."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", path],
                   check=True, capture_output=True)


def resize_tmpfs(path, size):
    """Gives the tmpfs at path another size; what it holds stays."""
    subprocess.run(["mount", "-o", "remount,size=%s" % size, path], check=True,
                   capture_output=True)


def unmount(path):
    """Unmounts path, lazily when something still holds it."""
    if subprocess.run(["umount", path], capture_output=True).returncode != 0:
        subprocess.run(["umount", "-l", path], capture_output=True)


def fill_filesystem(directory):
    """Fills the file system of directory with a file of its own until it
    is refused for space; returns the file's path."""
    path = os.path.join(directory, "filler")
    with open(path, "wb", buffering=0) as f:
        chunk = b"\0" * 4096
        try:
            while True:
                f.write(chunk)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
    return path


def build_dir():
    return os.environ.get("KVO_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))


@functools.lru_cache(maxsize=None)
def program(name):
    """The path of a helper program of the host (perl, java, cc ...) found on
    PATH, looked up once; None when the host has none."""
    return shutil.which(name)


def many_maps():
    """A program of this build (tests/e2e/many_maps.c) that makes a number
    of separate mappings and holds a string in the last one:
    "kvo_e2e_many_maps COUNT PIECE1 PIECE2", "ready" when done."""
    return os.path.join(build_dir(), "tests", "e2e", "kvo_e2e_many_maps")


def sleeper():
    """The test programs' stand-in for sleep(1), built with the tests
    (tests/e2e/sleeper.c): "kvo_e2e_sleeper SECONDS". A program of this
    build, so a scan of it does not depend on the host's binaries."""
    return os.path.join(build_dir(), "tests", "e2e", "kvo_e2e_sleeper")


def pid_above_limit():
    """A pid no process can have: one above the kernel's limit."""
    with open("/proc/sys/kernel/pid_max") as f:
        return int(f.read()) + 1


def scan_rule_ids(tree, pid):
    """kvo-scan --json on pid with the tree's rules: (exit status, the rule
    ids reported, its whole output for a failure's message)."""
    done = subprocess.run([tree.file("bin/kvo-scan"), "--json", "--no-throttle", str(pid)],
                          capture_output=True, text=True, timeout=DEADLINE_S * 5)
    ids = {json.loads(line)["rule_id"] for line in done.stdout.splitlines() if line.strip()}
    return done.returncode, ids, done.stdout + done.stderr


def wait_until(predicate, timeout=DEADLINE_S, poll=POLL_S):
    """Polls predicate until it returns a true value or the deadline passes;
    returns its last value."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            return value
        time.sleep(poll)


UPLOAD_MSG = "upload msg : "
# The scanner's lines that say something a test waits for has happened
# (docs/configuration.md, "Lines that mark progress").
OLD_ENOUGH = "proc[%d] timeout,live time:"
YOUNG = "proc[%d] younger than process_live_time"
WALK_END = "process snapshot walked to its end"
COMMITTED = "scan cache committed"


def log_message(line):
    """The message of a log line (after date, time, level and source)."""
    parts = line.split(" ", 4)
    return parts[4] if len(parts) == 5 else line


def log_level(line):
    """The level letter of a log line (E, W, I, D), "" when it has none."""
    parts = line.split(" ", 4)
    return parts[2] if len(parts) == 5 else ""


def reported_events(lines):
    """(envelope, event) of every report the agent packaged, in log order: the
    envelope as logged before it is handed to the upload plugin, its
    "message" parsed a second time."""
    out = []
    for line in lines:
        at = line.find(UPLOAD_MSG)
        if at < 0:
            continue
        try:
            envelope = json.loads(line[at + len(UPLOAD_MSG):])
            out.append((envelope, json.loads(envelope["message"])))
        except (ValueError, KeyError, TypeError):
            continue
    return out


# The envelope's keys and the detection event's, in the order they are sent
# (the event's "proc_trees" and "rules" come after these).
ENVELOPE_KEYS = ["send_time", "send_timestamp", "host_uuid", "host_ip", "ip_list", "seq_id",
                 "app_name", "message"]
DETECTION_KEYS = ["record_time", "record_timestamp", "event_id", "event_name", "dump_path",
                  "process_id", "process_guid", "process_stime", "process_path", "process_md5",
                  "process_cmd_line", "process_user_name", "current_dir", "revalidation",
                  "parent_pid", "parent_pguid", "parent_ppath", "parent_pcmd_line",
                  "parent_papp_type", "parent_puser_name", "parent_pgroup_name"]


def check_detection_envelope(test, env, ev):
    """What every detection report holds, on either system: the envelope's
    keys and values, the event's keys in order with the rules last."""
    test.assertEqual(list(env), ENVELOPE_KEYS)
    test.assertEqual(env["app_name"], "zuld-windows")
    test.assertTrue(env["seq_id"].isdigit())
    test.assertEqual(env["send_time"], ev["record_time"])
    test.assertEqual(env["send_timestamp"], ev["record_timestamp"])
    test.assertEqual([k for k in ev if k not in ("proc_trees", "rules")], DETECTION_KEYS)
    test.assertEqual(list(ev)[-1], "rules")
    test.assertEqual(ev["event_id"], "MEM_DETECTION")


def upload_status(tree, name="status.json"):
    """The upload sender's counters (var/upload/status.json, or another
    status file of var/upload/); {} while there is none to read."""
    try:
        with open(tree.file(os.path.join("var/upload", name))) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def _stage(prefix):
    """Installs the build into prefix with "cmake --install"; raises when the
    install fails."""
    build = build_dir()
    done = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError("cmake --install %s --prefix %s failed (exit %d): %s"
                           % (build, prefix, done.returncode, done.stderr.strip()))
    for d in VAR_DIRS:
        os.makedirs(os.path.join(prefix, d), mode=0o700, exist_ok=True)


def read_ini_value(ctl, path, section, key):
    """The value of key in [section] of an INI file as the agent reads it,
    or None when it is not set or the file cannot be read: asked of
    "kvo-ctl print-config" (the program at ctl), which reads the file with
    the agent's own settings reader."""
    done = subprocess.run([ctl, "print-config", path, section, key], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace", timeout=DEADLINE_S)
    if done.returncode in (CTL_FILE_ERROR, CTL_NOT_SET):
        return None
    if done.returncode != 0 or not done.stdout.endswith("\n"):
        raise AssertionError("kvo-ctl print-config %s %s %s: exit %d, %r %r"
                             % (path, section, key, done.returncode, done.stdout, done.stderr))
    return done.stdout[:-1]


def set_ini_value(path, section, key, value):
    """Sets key = value in [section] of an INI file, keeping every other
    line; adds the key (and the section) when missing. Written by rename."""
    lines = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    out, current, found, section_end = [], None, False, None
    for line in lines:
        s = line.strip()
        if s.startswith("[") and s.endswith("]"):
            if current == section and not found:
                section_end = len(out)
            current = s[1:-1].strip()
        elif (current == section and "=" in s and not s.startswith((";", "#"))
              and s.split("=", 1)[0].strip() == key):
            out.append("%s = %s" % (key, value))
            found = True
            continue
        out.append(line)
    if not found:
        if current == section:
            out.append("%s = %s" % (key, value))
        elif section_end is not None:
            out.insert(section_end, "%s = %s" % (key, value))
        else:
            out += ["", "[%s]" % section, "%s = %s" % (key, value)]
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, path)


def children_of(pid):
    """The pids of pid's children (every thread's), empty once it is gone."""
    out = set()
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, t)) as f:
                out |= {int(c) for c in f.read().split()}
        except OSError:
            pass
    return out


def descendants_of(pid):
    """Every process below pid, found while pid is held stopped."""
    out, todo = set(), [pid]
    while todo:
        for c in children_of(todo.pop()):
            if c not in out:
                out.add(c)
                todo.append(c)
    return out


class Children:
    """The processes a test starts, killed and reaped by stop() (give it to
    addCleanup) with everything they started: a server's workers (nginx,
    php-fpm) outlive a master killed alone and would stay on the host."""

    def __init__(self):
        self.procs = []

    def start(self, cmd, ready=True):
        """Starts cmd with no input; with ready, its first output line must be
        "ready" (it holds what it was started to hold)."""
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             stdout=subprocess.PIPE if ready else subprocess.DEVNULL, text=True)
        self.procs.append(p)
        if ready:
            line = p.stdout.readline().strip()
            if line != "ready":
                raise AssertionError("%s: first line %r, not \"ready\"" % (cmd, line))
        return p

    def append(self, p):
        """A process started elsewhere, to be stopped with the others."""
        self.procs.append(p)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                # Stopped first, so that it starts no new worker while its
                # tree is read and killed.
                try:
                    os.kill(p.pid, signal.SIGSTOP)
                except OSError:
                    pass
                for c in descendants_of(p.pid):
                    try:
                        os.kill(c, signal.SIGKILL)
                    except OSError:
                        pass
            p.kill()
            p.wait()
            if p.stdout:
                p.stdout.close()
        self.procs = []


class Agent:
    """A kvo-agent process on a tree; its stderr goes to <tree>/agent.stderr."""

    def __init__(self, tree, args=(), wrapper=()):
        """wrapper: a program line that runs the agent (valgrind and its
        options); the agent is then that program's process."""
        self.tree = tree
        self.stderr_path = os.path.join(tree.path, "agent.stderr")
        self._stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen(
            [*wrapper, os.path.join(tree.path, "bin", "kvo-agent"), "--root", tree.path, *args],
            stdin=subprocess.DEVNULL, stdout=self._stderr, stderr=self._stderr)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def send(self, sig):
        if self.running():
            self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=DEADLINE_S):
        """Sends sig and waits for the exit; returns the exit status (None
        when it did not end in time, after which the process is killed)."""
        self.send(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        finally:
            self._stderr.close()

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait()

    def fd_count(self):
        """The descriptors the agent holds (/proc/PID/fd)."""
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def memory_kb(self, field="VmRSS"):
        """A memory figure of /proc/PID/status in kB: the resident set
        (VmRSS), its peak (VmHWM) ..."""
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError("no %s for pid %d" % (field, self.pid))

    def stderr_text(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_stderr(self, text, count=1, timeout=DEADLINE_S):
        return wait_until(lambda: self.stderr_text().count(text) >= count, timeout)


class Tree:
    """A staged installation tree in a temporary directory."""

    def __init__(self, name="e2e", keep=None):
        safe = re.sub(r"[^A-Za-z0-9_.-]", "_", name)[:40]
        self.path = tempfile.mkdtemp(prefix="kvo-%s-" % safe)
        self.keep = os.environ.get("KVO_E2E_KEEP") == "1" if keep is None else keep
        self.agents = []
        try:
            _stage(self.path)
        except BaseException:
            shutil.rmtree(self.path, ignore_errors=True)
            raise
        # The walks take this test's processes only: its children (the
        # agent among them) and their descendants.
        self.set_ini("mem_scan.ini", "config", "walk_pid_tree", str(os.getpid()))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    def cleanup(self):
        for a in self.agents:
            a.kill()
        if not self.keep:
            shutil.rmtree(self.path, ignore_errors=True)

    # ---- files ------------------------------------------------------------
    def file(self, rel):
        return os.path.join(self.path, rel)

    def config(self, name):
        return self.file(os.path.join("config", name))

    def set_ini(self, name, section, key, value):
        """Sets a key in config/<name>."""
        set_ini_value(self.config(name), section, key, value)

    def scan_only(self, program):
        """Walks that scan only the processes running program (a real path):
        every other path is white-listed, and process_live_time is 1 s."""
        self.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        self.set_ini("mem_scan.ini", "process_path", "sum", "1")
        self.set_ini("mem_scan.ini", "process_path", "process_path0",
                     "^(?!%s$)" % re.escape(program))

    def get_ini(self, name, section, key):
        """The value of a key in config/<name> as the agent reads it, or None."""
        return read_ini_value(self.file("bin/kvo-ctl"), self.config(name), section, key)

    def log_path(self, component="mem_scan"):
        return self.file("var/log/agent/%s/%s.log" % (component, component))

    def log_lines(self, component="mem_scan"):
        try:
            with open(self.log_path(component), encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def log_count(self, text, component="mem_scan"):
        """Lines whose message is exactly text (a line ends with its message)."""
        return sum(1 for line in self.log_lines(component) if line.endswith(text))

    def wait_for_log(self, text, count=1, component="mem_scan", timeout=DEADLINE_S):
        """Waits until text has been logged count times; True when it was."""
        return wait_until(lambda: self.log_count(text, component) >= count, timeout)

    def wait_for_commit(self, timeout=DEADLINE_S):
        """Waits for the scan cache's next periodic commit (a commit logged
        after this call), which writes every row stored so far to disk."""
        done = self.log_count(COMMITTED)
        return self.wait_for_log(COMMITTED, done + 1, timeout=timeout)

    def wait_old_enough(self, pids, timeout=DEADLINE_S * 4):
        """Waits until a walk of the running agent has taken each of pids as
        older than process_live_time ("proc[PID] timeout,live time:", a
        level-3 line: the tree needs log_level 3). A walk that passed one of
        them over as too young is followed, once it has ended, by another
        (command 4), so no test sleeps to age its processes. True when every
        pid was taken."""
        pids = set(pids)
        state = {"handled": 0}

        def step():
            msgs = [log_message(l) for l in self.log_lines()]
            taken = {p for p in pids if any(m.startswith(OLD_ENOUGH % p) for m in msgs)}
            if taken == pids:
                return True
            young = tuple(YOUNG % p for p in pids - taken)
            for i in range(state["handled"], len(msgs)):
                if not msgs[i].startswith(young):
                    continue
                # The walk that passed it over holds its snapshot until its
                # end, and a command 4 during a walk is not a new walk.
                end = next((j for j in range(i, len(msgs)) if msgs[j] == WALK_END), None)
                if end is not None:
                    done = self.ctl("scan-all")
                    if done.returncode != 0:
                        raise AssertionError("kvo-ctl scan-all: %s%s" % (done.stdout, done.stderr))
                    state["handled"] = end + 1
                break
            return False

        return wait_until(step, timeout)

    def switch_off_on(self, between=None, timeout=DEADLINE_S):
        """"kvo-ctl switch mem_scan off", the worker's exit line, then "on"
        and its start line. between() runs while no worker runs; returns its
        value. Raises when a step fails or a line does not come."""
        exits, starts = self.log_count(EXITED), self.log_count(STARTED)
        for word, line, count in (("off", EXITED, exits + 1), ("on", STARTED, starts + 1)):
            done = self.ctl("switch", "mem_scan", word)
            if done.returncode != 0:
                raise AssertionError("kvo-ctl switch mem_scan %s: %s" % (word, done.stderr))
            if not self.wait_for_log(line, count, timeout=timeout):
                raise AssertionError("switched %s: no line %r" % (word, line))
            if word == "off" and between is not None:
                value = between()
        return value if between is not None else None

    # ---- processes --------------------------------------------------------
    def start_agent(self, *args, wrapper=()):
        agent = Agent(self, args, wrapper)
        self.agents.append(agent)
        return agent

    def start_scanning_agent(self, *args, wrapper=(), timeout=DEADLINE_S):
        """start_agent, then its scanner's start line; fails with the agent's
        stderr when the line does not come."""
        agent = self.start_agent(*args, wrapper=wrapper)
        if not self.wait_for_log(STARTED, timeout=timeout):
            raise AssertionError("no start line; agent stderr:\n" + agent.stderr_text())
        return agent

    def ctl(self, *args, timeout=DEADLINE_S):
        """Runs kvo-ctl --root <tree> args...; returns the CompletedProcess."""
        return subprocess.run([self.file("bin/kvo-ctl"), "--root", self.path, *args],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)
