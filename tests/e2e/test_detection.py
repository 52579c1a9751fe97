"""Memory-trojan detection inside the agent, with the real engine and the
shipped rules on an installed tree: the walk finds a live process holding
the test string, dumps the matched block under its MD5, records it in the
detection filter, suppresses a second report within the window, reports
again on a rescan; and a stop during a throttled scan of a large process is
served at once."""

import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import unittest

import harness

TEST_RULE, PIECES, PLANTED = harness.TEST_RULE, harness.TEST_PIECES, harness.PLANTED
# A large process: 640 MiB of touched pages, so the engine reads it all.
LARGE = ("import time\n"
         "b = bytearray(640 * 1024 * 1024)\n"
         "b[::4096] = b'\\x01' * (len(b) // 4096)\n"
         "print('ready', flush=True)\n"
         "time.sleep(600)\n")
PYTHON = os.path.realpath(sys.executable)




class Detection(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        self.children = harness.Children()
        self.addCleanup(self.children.stop)
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")
        self.tree.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        # Every program but this Python is white-listed, so the walk (which
        # takes only this test's processes) scans the planted children.
        self.tree.set_ini("mem_scan.ini", "process_path", "sum", "1")
        self.tree.set_ini("mem_scan.ini", "process_path", "process_path0",
                          "^(?!%s$)" % PYTHON.replace(".", "\\."))

    def start_python(self, name, code, *args):
        script = self.tree.file(name)
        with open(script, "w") as f:
            f.write(code)
        p = subprocess.Popen([PYTHON, script] + list(args), stdout=subprocess.PIPE, text=True)
        self.children.append(p)
        self.assertEqual(p.stdout.readline().strip(), "ready")
        return p

    def dumps(self):
        d = self.tree.file("var/mem_block")
        return {n: os.path.join(d, n) for n in os.listdir(d)
                if os.path.isfile(os.path.join(d, n)) and len(n) == 32}

    def filter_rows(self):
        db = self.tree.file("var/data/mt_filter_cache.db")
        if not os.path.exists(db):
            return None
        try:
            con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=1)
            try:
                rows = con.execute(
                    "select process_guid, rule_id, last_sent_time, md5 from mt_filter_cache"
                ).fetchall()
            finally:
                con.close()
        except sqlite3.Error:
            return None
        text = lambda v: (v if isinstance(v, str) else v.decode(errors="replace")).split("\0")[0]
        return [(g, text(r), t, text(m)) for g, r, t, m in rows]

    def wait_part(self, part, count=1, timeout=harness.DEADLINE_S * 3):
        return harness.wait_until(
            lambda: sum(1 for l in self.tree.log_lines() if part in l) >= count, timeout)

    def reports(self, revalidation, pid):
        return [(env, ev) for env, ev in harness.reported_events(self.tree.log_lines())
                if ev["revalidation"] == revalidation and ev["process_id"] == pid]

    def wait_reports(self, revalidation, pid, count=1, timeout=harness.DEADLINE_S * 3):
        return harness.wait_until(
            lambda: len(self.reports(revalidation, pid)) >= count, timeout)

    def test_walk_dumps_records_suppresses_and_rescan_reports_again(self):
        self.tree.set_ini("mem_trojans_conf.ini", "config", "scan_interval_time", "0")
        child = self.start_python("planted.py", PLANTED, *PIECES)
        agent = self.tree.start_scanning_agent()
        self.assertTrue(self.tree.wait_old_enough([child.pid]))

        # The walk scans the child and reports the detection.
        self.assertTrue(self.wait_part("rule_id[%s]" % TEST_RULE))
        self.assertTrue(self.wait_reports(0, child.pid))
        dumps = self.dumps()
        self.assertTrue(dumps, "no block was dumped")
        for name, path in dumps.items():
            with open(path, "rb") as f:
                data = f.read()
            self.assertEqual(hashlib.md5(data).hexdigest(), name)
            self.assertIn(b"".join(p.encode() for p in PIECES), data)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        # The detection event: its keys in order, the rule, and the digest of
        # the dumped block, which names the dump file.
        env, ev = self.reports(0, child.pid)[0]
        # The child's own row (other tests' planted processes may be walked
        # too): its GUID is stored as the signed 64-bit value.
        guid = int(ev["process_guid"])
        signed = guid - (1 << 64) if guid >= (1 << 63) else guid
        rows = harness.wait_until(
            lambda: [r for r in self.filter_rows() or [] if r[1] == TEST_RULE and r[0] == signed])
        mine = rows or []
        self.assertTrue(mine, self.filter_rows())
        self.assertIn(mine[0][3], dumps)
        self.assertGreater(mine[0][2], 0)  # sent
        harness.check_detection_envelope(self, env, ev)
        self.assertEqual(ev["dump_path"],
                         os.path.realpath(self.tree.file("var/mem_block")) + "/")
        self.assertEqual(ev["parent_pid"], os.getpid())
        self.assertEqual(ev["parent_pgroup_name"], ev["parent_puser_name"])
        self.assertGreater(ev["process_stime"], 0)
        rules = [r for r in ev["rules"] if r["rule_id"] == TEST_RULE]
        self.assertEqual(len(rules), 1, ev["rules"])
        self.assertIn(rules[0]["mem_block_md5"], dumps)
        self.assertEqual(rules[0]["mem_block_md5"], mine[0][3])
        # The test's own chain above the child and its parent (this test):
        # whatever started it, up to pid 1.
        for node in ev.get("proc_trees", []):
            self.assertEqual(list(node), ["process_id", "process_guid", "process_path",
                                          "process_md5", "process_cmd_line",
                                          "process_user_name", "process_app_type"])

        # A second scan inside the window is suppressed.
        done = self.tree.ctl("scan-pid", str(child.pid))
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)  # matched
        self.assertIn("not reported again", done.stdout)
        self.assertTrue(self.wait_part("event guid[") and self.wait_part("is filtered."))
        lines = self.tree.log_lines()
        path = next(harness.log_message(l)[len("== process path:"):] for l in lines
                    if harness.log_message(l).startswith("== process path:"))
        cmd = next(harness.log_message(l)[len("== process cmd_line:"):] for l in lines
                   if harness.log_message(l).startswith("== process cmd_line:"))
        self.assertEqual(len(self.reports(0, child.pid)), 1)

        # The scanner keeps nothing of the threat it read: scanned itself by
        # kvo-scan, the agent does not match the rule.
        own = subprocess.run([self.tree.file("bin/kvo-scan"), "--json", "--no-throttle",
                              str(agent.pid)], capture_output=True, text=True,
                             timeout=harness.DEADLINE_S * 5)
        self.assertNotIn(TEST_RULE, own.stdout, own.stdout + own.stderr)

        # A rescan reports it again, with its threat code.
        done = self.tree.ctl("rescan", "--cmd", cmd, "--path", path)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(self.wait_reports(2, child.pid))
        # A rescan that matches no process is reported with the placeholder
        # record, which had no scan: its rules are empty, not the child's.
        done = self.tree.ctl("rescan", "--cmd", "no such command", "--path", "/no/such/exe")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(self.wait_reports(1, 0))
        _, placeholder = self.reports(1, 0)[0]
        self.assertEqual(placeholder["rules"], [])
        self.assertEqual(agent.stop(), 0)

    def test_sigterm_during_a_throttled_scan_of_a_large_process(self):
        self.tree.set_ini("mem_trojans_conf.ini", "config", "scan_interval_time", "10000")
        big = self.start_python("large.py", LARGE)
        agent = self.tree.start_agent()
        self.assertTrue(self.tree.wait_old_enough([big.pid]))
        self.assertTrue(self.wait_part("== start mem trojans scan, pid[%d]" % big.pid))
        # At least one progress pause of 10 s is under way or ahead: about
        # ten of them lie ahead for 640 MiB.
        self.assertEqual(agent.stop(signal.SIGTERM), 0)
        events = [harness.log_message(l) for l in self.tree.log_lines()]
        self.assertIn("memory scan thread exit.", events)
        # The cut scan was not stored as done.
        self.assertFalse([ev for _, ev in harness.reported_events(self.tree.log_lines())
                          if ev["process_id"] == big.pid])


if __name__ == "__main__":
    unittest.main()
