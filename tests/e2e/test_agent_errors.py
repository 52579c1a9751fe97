"""kvo-agent reports errors as errors: a second agent on one root, a plugin
list that names nothing usable, a switch value that does not fit its field,
caches that are not the agent's own (another schema, a planted link), and an
engine library that is missing or replaced while it runs."""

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

    def switch_cycle(self):
        done = self.tree.log_count(EXITED)
        self.assertEqual(self.tree.ctl("switch", "mem_scan", "off").returncode, 0)
        self.assertTrue(self.tree.wait_for_log(EXITED, done + 1))
        self.assertEqual(self.tree.ctl("switch", "mem_scan", "on").returncode, 0)
        self.assertTrue(self.tree.wait_for_log(STARTED, done + 2))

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
        self.switch_cycle()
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
        self.switch_cycle()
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
