"""The scan pipeline on a staged tree with a real kvo-agent: the walk that
first finds a long-lived child older than process_live_time records it in
the scan cache under the CRC of its command line, path and file time, a
white-listed child stays out, and the commands answer over the socket and
write their log lines, malformed ones included. The children are copies of
the build's sleeper, so the engine scans no program of the host."""

import os
import shutil
import sqlite3
import subprocess
import time
import unittest
import zlib

import harness

# A walk reads the test's processes 100 ms apart; a rescan walk comes after
# whatever is queued ahead of it.
WALK_DEADLINE_S = 240



def identity_crc(cmd_line, path, mtime):
    """The scan cache's key: CRC-32 of "%s%s%u" cut to 511 bytes."""
    text = ("%s%s%d" % (cmd_line, path, mtime)).encode()[:511]
    return zlib.crc32(text) & 0xFFFFFFFF


def cache_rows(db_path):
    """process_crc -> (scan_result, process_path, cmdline) of the committed rows;
    None while the file cannot be read (not yet created, or locked)."""
    if not os.path.exists(db_path):
        return None
    try:
        con = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=1)
        try:
            rows = con.execute(
                "select process_crc, scan_result, process_path, cmdline from mem_scan_cache"
            ).fetchall()
        finally:
            con.close()
    except sqlite3.Error:
        return None
    text = lambda v: (v if isinstance(v, str) else v.decode(errors="replace")).split("\0")[0]
    return {r[0]: (r[1], text(r[2]), text(r[3])) for r in rows}


class Pipeline(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.tree.cleanup)
        self.children = harness.Children()
        self.addCleanup(self.children.stop)
        # Per-process tracing (level 3) shows the filters' and the scans' lines.
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")
        self.tree.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        self.white_dir = self.tree.file("opt/white")
        self.tree.set_ini("mem_scan.ini", "process_path", "sum", "1")
        self.tree.set_ini("mem_scan.ini", "process_path", "process_path0", self.white_dir + "/")

    def start_child(self, rel_dir, name, arg):
        """A copy of the build's sleeper at <tree>/<rel_dir>/<name>, run with
        one argument; returns (process, command line, path, file time)."""
        d = self.tree.file(rel_dir)
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, name)
        shutil.copy2(harness.sleeper(), path)
        os.utime(path, (time.time(), 1700000000))
        proc = subprocess.Popen([path, arg])
        self.children.append(proc)
        return proc, "%s %s" % (path, arg), path, int(os.stat(path).st_mtime)

    def ctl(self, *args):
        """kvo-ctl with room for a rescan walk (100 ms per process) ahead of
        the request in the worker."""
        return self.tree.ctl("--timeout", "200", *args, timeout=WALK_DEADLINE_S)

    def ctl_ok(self, *args):
        done = self.ctl(*args)
        self.assertEqual(done.returncode, 0, "%s: %s%s" % (args, done.stdout, done.stderr))
        self.assertIn("recv_succ", done.stdout)
        return done

    def wait_for_part(self, text, timeout=harness.DEADLINE_S):
        """Waits until a log line contains text."""
        return harness.wait_until(
            lambda: any(text in l for l in self.tree.log_lines()), timeout=timeout)

    def db_path(self):
        return self.tree.file("var/data/mem_scan_cache.db")

    def test_first_walk_records_the_child_and_skips_the_white_listed_one(self):
        child, cmd, path, mtime = self.start_child("opt/apps", "longlived", "600")
        white, wcmd, wpath, wmtime = self.start_child("opt/white", "tool", "601")
        self.tree.start_scanning_agent()
        self.assertTrue(self.tree.wait_old_enough([child.pid]))
        crc = identity_crc(cmd, path, mtime)
        rows = harness.wait_until(lambda: (cache_rows(self.db_path()) or {}).get(crc),
                                  timeout=WALK_DEADLINE_S)
        self.assertTrue(rows, "no row for %s (crc %d); log tail:\n%s"
                        % (cmd, crc, "\n".join(self.tree.log_lines()[-20:])))
        self.assertEqual(rows, (0, path, cmd))
        self.assertTrue(self.tree.wait_for_log("proc:%s is in white list" % wpath))
        all_rows = cache_rows(self.db_path()) or {}
        self.assertNotIn(identity_crc(wcmd, wpath, wmtime), all_rows)
        self.assertFalse([r for r in all_rows.values() if r[1] == wpath])

    def test_commands_answer_and_log(self):
        child, cmd, path, _ = self.start_child("opt/apps", "target", "700")
        self.tree.start_scanning_agent()
        self.assertTrue(self.tree.wait_old_enough([child.pid]))

        done = self.ctl_ok("print-config")
        self.assertIn("mem_scan.log", done.stdout)
        self.assertTrue(self.tree.wait_for_log("print all config:"))
        self.assertTrue(self.tree.wait_for_log("=== proc_live_time:   [1]"))

        done = self.ctl("scan-pid", str(child.pid))
        self.assertEqual((done.returncode, done.stdout),
                         (0, "pid %d: clean: scanned, no rule matched\n" % child.pid), done.stderr)
        self.assertTrue(self.tree.wait_for_log("scan process, pid = %d" % child.pid))
        self.assertTrue(self.tree.wait_for_log(
            "===== scan single process [%d] success =====" % child.pid))
        self.assertTrue(self.tree.wait_for_log("== process path:%s" % path))

        status = self.ctl_ok("status")
        self.assertIn("mem_scan:memory trojans", status.stdout)
        self.assertIn("scan_sum: [", status.stdout)

        # Nothing matches: the root record is reported as the placeholder.
        self.ctl_ok("rescan", "--cmd", "no such command", "--path", "/no/such/exe")
        self.assertTrue(self.tree.wait_for_log("rescan process"))
        unmatched = harness.wait_until(lambda: [
            ev for _, ev in harness.reported_events(self.tree.log_lines()) if ev["revalidation"] == 1])
        self.assertEqual(len(unmatched), 1, unmatched)
        ev = unmatched[0]
        self.assertEqual(ev["event_id"], "MEM_DETECTION")
        self.assertEqual((ev["process_id"], ev["process_guid"], ev["process_stime"]), (0, "0", 0))
        self.assertEqual((ev["process_path"], ev["process_cmd_line"]),
                         ("/no/such/exe", "no such command"))
        self.assertEqual((ev["current_dir"], ev["process_md5"], ev["process_user_name"]),
                         ("/root", "/root", "/root"))
        self.assertEqual(ev["parent_pid"], 0)

        # The child matches: it is rescanned and the clean end is reported.
        self.ctl_ok("rescan", "--cmd", cmd, "--path", path)
        clean = harness.wait_until(lambda: [
            (env, ev) for env, ev in harness.reported_events(self.tree.log_lines())
            if ev["revalidation"] == 3 and ev["process_id"] == child.pid],
            timeout=WALK_DEADLINE_S)
        self.assertTrue(clean, "no clean-end report for %d" % child.pid)
        env, ev = clean[0]
        self.assertEqual((ev["process_path"], ev["process_cmd_line"]), (path, cmd))
        self.assertEqual(ev["rules"], [])
        self.assertEqual(env["send_time"], ev["record_time"])
        self.assertEqual(env["send_timestamp"], ev["record_timestamp"])

    def test_malformed_requests_do_not_hurt_the_worker(self):
        child, cmd, path, mtime = self.start_child("opt/apps", "keeper", "800")
        agent = self.tree.start_scanning_agent()
        self.assertTrue(self.tree.wait_old_enough([child.pid]))
        crc = identity_crc(cmd, path, mtime)
        self.assertTrue(harness.wait_until(
            lambda: crc in (cache_rows(self.db_path()) or {}), timeout=WALK_DEADLINE_S))

        no_reply = [
            ("5", "not json at all"),
            ("5", '{"pCommand": "x"}'),
            ("5", '{"pCommand": 5, "pFilePath": "/x"}'),
            ("5", '{"pCommand": "x", "pFilePath": ["/x"]}'),
        ]
        for number, msg in no_reply:
            done = self.ctl("cmd", number, msg)
            self.assertEqual(done.returncode, 5, "%s: %s %s" % (msg, done.stdout, done.stderr))
        for msg in ("-5", "99999999999999999999999", "letters", "0"):
            self.ctl_ok("cmd", "3", msg)
        bad = self.ctl("cmd", "7")
        self.assertEqual(bad.returncode, 1)
        self.assertIn("error cmd", bad.stdout + bad.stderr)
        # Bytes that are not UTF-8 arrive replaced and match nothing.
        raw = subprocess.run([self.tree.file("bin/kvo-ctl"), "--root", self.tree.path,
                              "--timeout", "200", "rescan", "--cmd", b"bad\xff\xfe", "--path", "/p"],
                             capture_output=True, timeout=WALK_DEADLINE_S)
        self.assertEqual(raw.returncode, 0, raw.stderr)
        self.assertTrue(self.tree.wait_for_log(
            "rescan specify process failed: cant parse pFilePath"))
        self.assertTrue(self.tree.wait_for_log("pid[-5] <= 0"))
        self.assertTrue(self.tree.wait_for_log("pid[-1] <= 0"))
        placeholder = harness.wait_until(lambda: [
            ev for _, ev in harness.reported_events(self.tree.log_lines())
            if ev["revalidation"] == 1 and ev["process_path"] == "/p"])
        self.assertTrue(placeholder, "no placeholder report for /p")
        self.assertEqual((placeholder[0]["process_id"], placeholder[0]["process_guid"]), (0, "0"))
        self.assertTrue(placeholder[0]["process_cmd_line"].startswith("bad"))

        self.assertTrue(agent.running())
        self.ctl_ok("status")
        walks = self.tree.log_count(harness.WALK_END)
        self.ctl_ok("cmd", "4")
        self.assertTrue(self.tree.wait_for_log(harness.WALK_END, walks + 1, timeout=WALK_DEADLINE_S))
        self.assertTrue(self.tree.wait_for_commit(), "no commit after the walk")
        # A read can meet the worker's next commit and see the file locked
        # (None): read again until a read succeeds.
        rows = harness.wait_until(lambda: cache_rows(self.db_path()))
        self.assertIn(crc, rows or {}, "a cached row was lost")


if __name__ == "__main__":
    unittest.main()
