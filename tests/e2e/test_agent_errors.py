"""kvo-agent reports errors as errors: a second agent on one root, a plugin
list that names nothing usable, a switch value that does not fit its field,
caches that are not the agent's own (another schema, a planted link), caches
damaged, replaced or locked at start and while the agent runs (each rebuilt
or refused as docs/scan_cache.md says, no detection lost), and an engine
library that is missing or replaced while it runs."""

import os
import shutil
import sqlite3
import stat
import subprocess
import sys
import unittest

import harness

STARTED = harness.STARTED
EXITED = harness.EXITED


class Case(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.tree.cleanup)

    def run_agent(self):
        """A kvo-agent on the tree that is expected to end by itself."""
        return subprocess.run([self.tree.file("bin/kvo-agent"), "--root", self.tree.path],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=harness.DEADLINE_S)


class OneAgentPerTree(Case):
    def test_second_agent_on_the_same_root_exits_2_and_the_first_keeps_running(self):
        first = self.tree.start_scanning_agent()
        second = self.run_agent()
        self.assertEqual(second.returncode, 2, second.stderr)
        self.assertIn("another kvo-agent (pid %d) is running on root %s; not starting"
                      % (first.pid, self.tree.path), second.stderr)
        # It stopped before loading anything: no plugin, no switch, no socket.
        self.assertNotIn("plugin init", second.stderr)
        self.assertNotIn("module switch", second.stderr)

        self.assertTrue(first.running())
        status = self.tree.ctl("status")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertEqual(self.tree.log_count(STARTED), 1)
        self.assertEqual(first.stop(), 0, first.stderr_text())

        # The lock goes with its holder: the next agent starts.
        lock = self.tree.file("var/run/kvo-agent.lock")
        self.assertEqual(stat.S_IMODE(os.lstat(lock).st_mode), 0o600)
        third = self.tree.start_agent()
        self.assertTrue(self.tree.wait_for_log(STARTED, count=2), third.stderr_text())
        self.assertEqual(third.stop(), 0)

    def test_lock_file_planted_as_a_link_is_refused_and_its_target_untouched(self):
        victim = self.tree.file("victim")
        with open(victim, "w") as f:
            f.write("not a lock\n")
        os.symlink(victim, self.tree.file("var/run/kvo-agent.lock"))
        done = self.run_agent()
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("cannot take the agent lock", done.stderr)
        with open(victim) as f:
            self.assertEqual(f.read(), "not a lock\n")


class PluginList(Case):
    def test_a_list_of_refused_entries_ends_the_agent_with_status_2(self):
        for plugins in ("../evil.so", "/usr/lib/x.so, ../y.so", ""):
            with self.subTest(plugins=plugins):
                self.tree.set_ini("agent.ini", "agent", "plugins", plugins)
                done = self.run_agent()
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("no plugin to start", done.stderr)

    def test_a_list_with_one_usable_entry_keeps_running(self):
        self.tree.set_ini("agent.ini", "agent", "plugins",
                          "../evil.so, kvo_missing.1.so, kvo_mem_scan.30.so")
        agent = self.tree.start_scanning_agent()
        self.assertIn("plugin name \"../evil.so\" ignored", agent.stderr_text())
        self.assertIn("cannot load plugin kvo_missing.1.so", agent.stderr_text())
        self.assertTrue(agent.running())
        self.assertEqual(agent.stop(), 0)


class SwitchValues(Case):
    def test_a_flag_that_does_not_fit_keeps_scanning_on(self):
        # Cast into its 16-bit field, 65536 would read as 0: scanning off.
        self.tree.set_ini("module_switch.ini", "module_switch", "mem_scan", "65536")
        agent = self.tree.start_scanning_agent()
        self.assertIn('[mem_scan] = "65536"', agent.stderr_text())
        self.assertIn("out of range -32768..32767, keeping 1", agent.stderr_text())
        self.assertEqual(self.tree.log_count(EXITED), 0)
        self.assertEqual(agent.stop(), 0)


class Caches(Case):
    def cache(self):
        return self.tree.file("var/data/mem_scan_cache.db")

    def backup(self):
        return self.tree.file("var/data/mem_scan_cache.backup")

    def columns(self, path):
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        try:
            return [row[1] for row in db.execute("pragma table_info(mem_scan_cache)")]
        finally:
            db.close()

    def test_cache_of_another_schema_is_moved_aside_and_the_worker_starts(self):
        db = sqlite3.connect(self.cache())
        db.execute("create table mem_scan_cache(process_crc INTEGER PRIMARY KEY, "
                   "process_path TEXT, modify_time INTEGER, proc_create_time INTEGER, "
                   "scan_result INTEGER, cmd_line TEXT, extend TEXT DEFAULT '')")
        db.commit()
        db.close()
        with open(self.cache(), "rb") as f:
            original = f.read()

        agent = self.tree.start_scanning_agent()
        self.assertEqual(self.tree.log_count("sqlite file: %s has another schema." % self.cache()), 1)
        self.assertEqual(self.tree.log_count("scan cache rebuilt after error -101, going on"), 1)
        self.assertEqual(self.tree.log_count("init global set error"), 0)
        self.assertEqual(agent.stop(), 0)
        with open(self.backup(), "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertIn("cmdline", self.columns(self.cache()))

        # The rebuilt file passes at the next start.
        again = self.tree.start_agent()
        self.assertTrue(self.tree.wait_for_log(STARTED, count=2), again.stderr_text())
        self.assertEqual(self.tree.log_count("scan cache rebuilt after error -101, going on"), 1)
        self.assertEqual(again.stop(), 0)

    def test_link_at_the_cache_path_is_not_written_through(self):
        victim = self.tree.file("victim")
        with open(victim, "w") as f:
            f.write("not a cache\n")
        os.symlink(victim, self.cache())
        old = os.umask(0o022)
        try:
            agent = self.tree.start_scanning_agent()
        finally:
            os.umask(old)
        self.assertEqual(self.tree.log_count("sqlite damaged, errcode: -102"), 1)
        self.assertEqual(agent.stop(), 0)
        with open(victim) as f:
            self.assertEqual(f.read(), "not a cache\n")
        st = os.lstat(self.cache())
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertTrue(os.path.islink(self.backup()))
        self.assertIn("cmdline", self.columns(self.cache()))


SCAN_CACHE = "var/data/mem_scan_cache.db"
FILTER_DB = "var/data/mt_filter_cache.db"


def garbage(path):
    with open(path, "wb") as f:
        f.write(os.urandom(8192))


def truncated(path):
    """The first 100 bytes of a real database: a header and nothing after."""
    if not os.path.exists(path):
        db = sqlite3.connect(path)
        db.execute("create table t(a)")
        db.commit()
        db.close()
    with open(path, "rb") as f:
        head = f.read(100)
    with open(path, "wb") as f:
        f.write(head)


def in_place(damage):
    """damage applied to the file the agent holds open: written over, not
    replaced."""
    def apply(path):
        with open(path, "r+b") as f:
            f.truncate(0)
            f.write(damage)
            f.flush()
            os.fsync(f.fileno())
    return apply


def locker(path):
    """A connection of another process's kind that holds path locked
    (an exclusive transaction) until it is closed."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("begin exclusive")
    return db


# (name, what is put at the path before the start, the level-0 line that
# says what was found).
AT_START = (
    ("garbage", garbage, "sqlite damaged, errcode: 26"),
    ("truncated", truncated, "sqlite damaged, errcode: 11"),
    ("directory", os.mkdir, "sqlite damaged, errcode: -102"),
    ("fifo", os.mkfifo, "sqlite damaged, errcode: -102"),
)


class DamagedCaches(unittest.TestCase):
    """Each case a tree of its own: a planted process, an agent, the
    detection's report."""

    def setUp(self):
        self.children = harness.Children()
        self.addCleanup(self.children.stop)

    def tree_with_planted(self, name):
        tree = harness.Tree(name)
        self.addCleanup(tree.cleanup)
        tree.set_ini("agent.ini", "agent", "log_level", "3")
        python = os.path.realpath(sys.executable)
        tree.scan_only(python)
        planted = self.children.start([python, "-c", harness.PLANTED, *harness.TEST_PIECES])
        return tree, planted

    def assert_reported(self, tree, pid, count=1):
        """The walk reports pid: count reports in all."""
        self.assertTrue(tree.wait_old_enough([pid]))
        self.assertTrue(harness.wait_until(
            lambda: len(harness.reported_events(tree.log_lines())) >= count),
            "no report of pid %d" % pid)

    def test_damaged_or_replaced_caches_at_start_are_rebuilt_and_the_detection_reported(self):
        for db in (SCAN_CACHE, FILTER_DB):
            for name, put, line in AT_START:
                with self.subTest(cache=db, fault=name):
                    tree, planted = self.tree_with_planted("%s_%s" % (os.path.basename(db), name))
                    put(tree.file(db))
                    agent = tree.start_scanning_agent()
                    self.assertEqual(tree.log_count(line), 1, "\n".join(tree.log_lines()[-30:]))
                    self.assert_reported(tree, planted.pid)
                    self.assertEqual(agent.stop(), 0)
                    st = os.lstat(tree.file(db))
                    self.assertTrue(stat.S_ISREG(st.st_mode))
                    backup = tree.file(db[:-len(".db")] + ".backup")
                    self.assertTrue(os.path.lexists(backup))

    def damage_while_running(self, db):
        for name, damage in (("garbage", os.urandom(8192)), ("emptied", b"")):
            with self.subTest(fault=name):
                tree, first = self.tree_with_planted("run_%s_%s" % (os.path.basename(db), name))
                agent = tree.start_scanning_agent()
                self.assert_reported(tree, first.pid)
                self.assertTrue(tree.wait_for_commit())
                in_place(damage)(tree.file(db))
                second = self.children.start(
                    [os.path.realpath(sys.executable), "-c", harness.PLANTED, *harness.TEST_PIECES])
                done = tree.ctl("scan-pid", str(second.pid))
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn("reported", done.stdout)
                self.assertTrue(harness.wait_until(
                    lambda: len(harness.reported_events(tree.log_lines())) >= 2))
                # The next commit finds the damage if no statement did.
                self.assertTrue(tree.wait_for_commit())
                self.assertTrue(agent.running())
                self.assertEqual(agent.stop(), 0, agent.stderr_text()[-2000:])
                self.assertTrue(stat.S_ISREG(os.lstat(tree.file(db)).st_mode))

    def test_scan_cache_damaged_while_running_loses_no_detection(self):
        self.damage_while_running(SCAN_CACHE)

    def test_filter_database_damaged_while_running_loses_no_detection(self):
        self.damage_while_running(FILTER_DB)

    def locked_tree(self, db):
        """A tree whose caches an agent made, with db then locked by another
        process."""
        tree, planted = self.tree_with_planted(self.id().rsplit(".", 1)[-1])
        agent = tree.start_scanning_agent()
        self.assertEqual(agent.stop(), 0)
        lock = locker(tree.file(db))
        self.addCleanup(lock.close)
        return tree, planted, lock

    def test_a_locked_filter_database_loses_no_detection(self):
        tree, planted, lock = self.locked_tree(FILTER_DB)
        agent = tree.start_scanning_agent()
        self.assert_reported(tree, planted.pid)
        self.assertTrue(agent.running())
        lock.close()
        self.assertEqual(agent.stop(), 0)

    def test_a_locked_scan_cache_at_start_is_refused_said_and_taken_after_the_lock(self):
        tree, planted, lock = self.locked_tree(SCAN_CACHE)
        agent = tree.start_agent()
        self.assertTrue(agent.wait_for_stderr("init global set error"), agent.stderr_text())
        self.assertEqual(tree.log_count("error code: 5, msg: database is locked"), 1)
        self.assertTrue(agent.running())
        status = tree.ctl("status")
        self.assertEqual(status.returncode, 0, status.stdout + status.stderr)
        self.assertTrue(tree.wait_for_log(EXITED, 2))
        # The file was left alone, and once free it is taken at the next start.
        lock.close()
        self.assertEqual(tree.ctl("switch", "mem_scan", "off").returncode, 0)
        self.assertTrue(agent.wait_for_stderr("mem_scan 0 mem_scan_alt 0"))
        self.assertEqual(tree.ctl("switch", "mem_scan", "on").returncode, 0)
        self.assertTrue(tree.wait_for_log(STARTED, 2))
        self.assert_reported(tree, planted.pid)
        self.assertFalse(os.path.lexists(tree.file("var/data/mem_scan_cache.backup")))
        self.assertEqual(agent.stop(), 0)


ENGINE = "bin/mdengine.so"
NO_ENGINE = "md_initialize failed. ret = -100"
# kvo-scan's exit statuses, which scan-pid shares (docs/kvo-ctl.md).
SCAN_MATCHED = 1
SCAN_NOT_SCANNABLE = 9


def write_over_in_place(path, data):
    """What cp does to its target: the same file, truncated and rewritten."""
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(data)


def rename_over(path, data):
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, 0o755)
    os.replace(tmp, path)


class EngineLibrary(Case):
    def setUp(self):
        super().setUp()
        self.children = harness.Children()
        self.addCleanup(self.children.stop)
        self.planted = self.children.start(
            [sys.executable, "-c", harness.PLANTED, *harness.TEST_PIECES])

    def scan_planted(self):
        done = self.tree.ctl("scan-pid", str(self.planted.pid))
        return done.returncode, done.stdout + done.stderr

    def test_missing_engine_is_reported_and_loaded_when_it_is_back(self):
        engine = self.tree.file(ENGINE)
        kept = self.tree.file("mdengine.kept")
        os.rename(engine, kept)
        agent = self.tree.start_scanning_agent()
        self.assertTrue(agent.wait_for_stderr(NO_ENGINE), agent.stderr_text())
        status = self.tree.ctl("status")
        self.assertEqual(status.returncode, 0, status.stdout + status.stderr)
        rc, out = self.scan_planted()
        self.assertEqual(rc, SCAN_NOT_SCANNABLE, out)

        # Put back, it is loaded at the next start of the worker.
        shutil.copy(kept, engine)
        self.tree.switch_off_on()
        rc, out = self.scan_planted()
        self.assertEqual(rc, SCAN_MATCHED, out)
        self.assertIn(harness.TEST_RULE, out)
        self.assertEqual(agent.stop(), 0)

    def test_engine_replaced_while_loaded_keeps_scanning_and_fails_cleanly_at_restart(self):
        with open(self.tree.file(ENGINE), "rb") as f:
            original = f.read()
        faults = (
            ("truncated in place", lambda p: write_over_in_place(p, original[:4096])),
            ("another file written over it", lambda p: write_over_in_place(p, b"\x7fELF" + b"x" * 9000)),
            ("another file renamed over it", lambda p: rename_over(p, b"not a library\n")),
        )
        for name, fault in faults:
            with self.subTest(fault=name):
                with harness.Tree(self.id().rsplit(".", 1)[-1]) as tree:
                    self.tree = tree
                    self.check_fault_while_loaded(fault)

    def check_fault_while_loaded(self, fault):
        """Starts an agent that loads the engine, applies fault to
        bin/mdengine.so, and checks that the loaded engine goes on (across a
        restart of the worker) and that the next agent refuses the file and
        runs on."""
        agent = self.tree.start_scanning_agent()
        self.assertEqual(self.scan_planted()[0], SCAN_MATCHED)
        fault(self.tree.file(ENGINE))
        rc, out = self.scan_planted()
        self.assertEqual(rc, SCAN_MATCHED, out)
        self.tree.switch_off_on()
        rc, out = self.scan_planted()
        self.assertEqual(rc, SCAN_MATCHED, out)
        self.assertTrue(agent.running())
        self.assertEqual(agent.stop(), 0, agent.stderr_text()[-2000:])

        agent = self.tree.start_scanning_agent()
        self.assertTrue(agent.wait_for_stderr(NO_ENGINE), agent.stderr_text())
        self.assertEqual(self.scan_planted()[0], SCAN_NOT_SCANNABLE)
        self.assertTrue(agent.running())
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
