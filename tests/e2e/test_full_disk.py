"""A full disk, end to end: the real agent on a staged tree, with a small
tmpfs mounted over one of its var/ folders while processes holding the test
string are scanned.

- var/upload (the spool): reports the spool refuses are counted and shown
  by `kvo-ctl status`, and every one of them is delivered once space
  returns, one event per process; no detection is held back as "filtered"
  for a report that was never spooled.
- var/mem_block (the dumps): no event names a dump that is not on disk; the
  failure is logged once for the outage, not once per dump; once space
  returns, dumps are written again.
- var/data (the caches): the agent keeps scanning and reporting; nothing is
  taken as stored that is not, so after space returns and a restart every
  detection is reported again.
- The dump budget at its lowest (dump_max_size = 100 MiB) and more dumps
  than it holds: the directory never holds more than the budget.

Every victim holds the test string only inside a 5 MiB buffer of random
bytes of its own, so its matched block is one window of the engine (4 MiB
and its overlap) and differs from every other victim's."""

import json
import os
import re
import sys
import threading
import unittest

import harness
from https_receiver import Receiver

TEST_RULE, PIECES = harness.TEST_RULE, harness.TEST_PIECES
# The two pieces are written next to each other into the buffer only, so no
# other memory of the victim holds the whole string.
VICTIM = ("import os, sys, time\n"
          "a, z = sys.argv[1].encode(), sys.argv[2].encode()\n"
          "b = bytearray(os.urandom(5 * 1024 * 1024))\n"
          "b[4096:4096 + len(a)] = a\n"
          "b[4096 + len(a):4096 + len(a) + len(z)] = z\n"
          "print('ready', flush=True)\n"
          "time.sleep(600)\n")
PYTHON = os.path.realpath(sys.executable)
MIB = 1024 * 1024
# dump_max_size's lowest value (docs/mem_trojans.md), in bytes.
LOWEST_BUDGET = 100 * MIB
# The dump of a victim: one engine window and its overlap (4096 + 64 KiB).
DUMP_BYTES = (4096 + 64) * 1024

SPOOL_OUTAGE = "cannot store a record (No space left on device)"
DUMP_OUTAGE = "; further failures are counted, not logged, until a dump is written"
DUMPS_AGAIN = "dumps are written again, "
CACHE_LOST = "SQLite rolled the transaction back:"
CACHE_AGAIN = "scan cache writes reach the file again, "
REFUSED = "==upload process["


def dir_bytes(directory):
    """The bytes of the regular files in directory (what the dump budget
    counts); a file removed while it is counted is left out."""
    total = 0
    with os.scandir(directory) as it:
        for e in it:
            try:
                if e.is_file(follow_symlinks=False):
                    total += e.stat(follow_symlinks=False).st_size
            except FileNotFoundError:
                pass
    return total


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        self.children = harness.Children()
        self.addCleanup(self.children.stop)
        self.mounts = []
        # Runs before the tree's removal and after the victims are gone;
        # the agents are stopped first, so nothing holds the mounts.
        self.addCleanup(self.unmount_all)
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")
        self.tree.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        self.tree.set_ini("mem_trojans_conf.ini", "config", "scan_interval_time", "0")
        # Every program but this Python is white-listed, so the walk (which
        # takes only this test's processes) scans the victims.
        self.tree.set_ini("mem_scan.ini", "process_path", "sum", "1")
        self.tree.set_ini("mem_scan.ini", "process_path", "process_path0",
                          "^(?!%s$)" % PYTHON.replace(".", "\\."))
        self.script = self.tree.file("victim.py")
        with open(self.script, "w") as f:
            f.write(VICTIM)
        self.victims = 0

    def unmount_all(self):
        for a in self.tree.agents:
            a.kill()
        for path in reversed(self.mounts):
            harness.unmount(path)

    def mount(self, rel, size):
        path = self.tree.file(rel)
        harness.mount_tmpfs(path, size)
        self.mounts.append(path)
        return path

    # ---- victims and walks -------------------------------------------------
    def start_victims(self, n):
        """n processes holding the test string; their pids."""
        pids = []
        for _ in range(n):
            self.victims += 1
            p = self.children.start([PYTHON, self.script, *PIECES, "victim%d" % self.victims])
            pids.append(p.pid)
        return pids

    def log_lines(self):
        """The scanner's log, its rotated files first."""
        out = []
        for n in range(4, 0, -1):
            try:
                with open(self.tree.file("var/log/agent/mem_scan/mem_scan.%d.log" % n),
                          encoding="utf-8", errors="replace") as f:
                    out += f.read().splitlines()
            except FileNotFoundError:
                pass
        return out + self.tree.log_lines()

    def count(self, part, levels=None, lines=None):
        """Lines holding part (at one of levels, when given)."""
        return sum(1 for l in (self.log_lines() if lines is None else lines)
                   if part in l and (levels is None or harness.log_level(l) in levels))

    def walk_until(self, predicate, timeout=harness.DEADLINE_S * 3):
        """Has the running agent walk until predicate holds: a walk is asked
        for (kvo-ctl scan-all) at once and again each time a walk has ended,
        so a walk under way (a request during one is no new walk) or one
        that found a victim too young is followed by another. predicate's
        last value."""
        state = {"ends": self.tree.log_count(harness.WALK_END), "asked": False}

        def step():
            value = predicate()
            if value:
                return value
            ends = self.tree.log_count(harness.WALK_END)
            if not state["asked"] or ends > state["ends"]:
                state["ends"], state["asked"] = ends, True
                done = self.tree.ctl("scan-all")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            return value

        return harness.wait_until(step, timeout)

    def walk_until_reported(self, pids, since=0):
        """Walks until the scanner made a report of each of pids after log
        line since; those reports."""
        def got():
            reports = [r for r in self.packaged() if r[2] >= since]
            return reports if set(pids) <= {ev["process_id"] for _, ev, _ in reports} else None

        reports = self.walk_until(got)
        self.assertTrue(reports, "no report of %s after line %d: %s"
                        % (sorted(set(pids) - {ev["process_id"] for _, ev, i in self.packaged()
                                               if i >= since}),
                           since, self.tree.log_lines()[-30:]))
        return reports

    def packaged(self, lines=None):
        """(envelope, event, line index) of every detection report the
        scanner made, taken by the upload plugin or not."""
        lines = self.log_lines() if lines is None else lines
        out = []
        for i, line in enumerate(lines):
            for env, ev in harness.reported_events([line]):
                if ev.get("event_id") == "MEM_DETECTION":
                    out.append((env, ev, i))
        return out

    def status(self):
        done = self.tree.ctl("status")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def trojans_counter(self, text, name):
        m = re.search(r"\b%s: \[(-?\d+)\]" % name, text)
        self.assertIsNotNone(m, "no %s in the status:\n%s" % (name, text))
        return int(m.group(1))

    def dumps(self):
        d = self.tree.file("var/mem_block")
        return {n for n in os.listdir(d)
                if len(n) == 32 and os.path.isfile(os.path.join(d, n))}

    @staticmethod
    def digests(ev):
        return [r.get("mem_block_md5", "") for r in ev.get("rules", [])
                if r.get("rule_id") == TEST_RULE]

    # ---- var/upload ----------------------------------------------------------
    def test_reports_the_spool_refused_are_all_delivered_once_space_returns(self):
        recv = Receiver()
        self.addCleanup(recv.close)
        self.tree.set_ini("upload.ini", "server", "url", recv.url("/events"))
        self.tree.set_ini("upload.ini", "server", "ca_file", recv.ca)
        self.tree.set_ini("upload.ini", "spool", "retry_first_ms", "50")
        self.tree.set_ini("upload.ini", "spool", "retry_max_ms", "400")
        upload = self.mount("var/upload", "256k")
        agent = self.tree.start_scanning_agent()
        filler = harness.fill_filesystem(upload)
        pids = self.start_victims(5)

        # Full: each victim is scanned and its report made; the spool
        # refuses what it cannot store (one may still fit in the last page
        # of its segment).
        self.walk_until_reported(pids)
        lines = self.log_lines()
        refused = set()
        for env, ev, i in self.packaged(lines):
            end = next((j for j in range(i + 1, len(lines)) if harness.UPLOAD_MSG in lines[j]),
                       len(lines))
            if any(REFUSED in l for l in lines[i + 1:end]):
                refused.add(ev["process_id"])
        self.assertTrue(refused, "no report was refused on a full spool")
        shown = {}

        def counted():
            shown["text"] = self.status()
            return (self.trojans_counter(shown["text"], "reports_not_spooled") >= len(refused)
                    and re.search(r"spool write failures [1-9]\d* \(last \"No space left on "
                                  r"device\" at ", shown["text"]))

        self.assertTrue(harness.wait_until(counted), shown.get("text"))
        self.assertEqual(self.count("upload2mgr failed.", ("E",)), 1, "logged once for the outage")
        self.assertEqual(self.count(REFUSED, ("E",)), 1, "logged once for the outage")
        self.assertEqual(self.count("file_upload: cannot store the hand-off of ", ("E",)), 1,
                         "logged once for the outage")

        # Space returns: the walks that follow report every detection that
        # was not taken, and the server gets one event per process.
        os.remove(filler)
        delivered = {}

        def all_delivered():
            delivered.clear()
            for line in recv.lines():
                env = json.loads(line)
                ev = json.loads(env["message"])
                if ev.get("event_id") == "MEM_DETECTION" and ev["process_id"] in pids:
                    delivered.setdefault(ev["process_id"], {})[env["seq_id"]] = (env, ev)
            return set(delivered) == set(pids)

        self.assertTrue(self.walk_until(all_delivered),
                        "delivered %s of %s" % (sorted(delivered), pids))
        self.assertEqual(self.count("upload2mgr takes reports again, ", ("I",)), 1)
        lines = self.log_lines()
        for pid in pids:
            # One event per process: the detection is reported once.
            self.assertEqual(len(delivered[pid]), 1, delivered[pid])
            (env, ev), = delivered[pid].values()
            self.assertEqual(ev["revalidation"], 0)
            # No scan of it was held back as "filtered" before the report
            # that reached the spool.
            taken = next(i for e, _, i in self.packaged(lines) if e["seq_id"] == env["seq_id"])
            filtered = "event guid[%s] is filtered." % ev["process_guid"]
            self.assertFalse([l for l in lines[:taken] if filtered in l],
                             "pid %d held back as sent before its report was taken" % pid)
        st = self.status()
        self.assertGreaterEqual(self.trojans_counter(st, "reports_not_spooled"), len(refused))
        self.assertEqual(agent.stop(), 0)

    # ---- var/mem_block -------------------------------------------------------
    def test_no_event_names_a_dump_a_full_disk_refused(self):
        # Smaller than one dump: every dump is refused for space.
        mem_block = self.mount("var/mem_block", "1m")
        agent = self.tree.start_scanning_agent()
        pids = self.start_victims(4)
        reports = self.walk_until_reported(pids)

        self.assertEqual(self.dumps(), set())
        named = [(ev["process_id"], d) for _, ev, _ in reports for d in self.digests(ev) if d]
        self.assertEqual(named, [], "events name dumps that are not on disk")
        st = self.status()
        self.assertGreaterEqual(self.trojans_counter(st, "dump_write_failures"), len(pids))
        self.assertEqual(self.trojans_counter(st, "dumps_written"), 0)
        # Logged once for the outage, not once per dump.
        lines = self.log_lines()
        self.assertEqual(self.count("fwrite mem block failed.", lines=lines), 1)
        self.assertEqual(self.count(DUMP_OUTAGE, lines=lines), 1)
        self.assertEqual(self.count("dump mem block failed.", ("E", "W"), lines=lines), 1)
        self.assertEqual(self.count(DUMPS_AGAIN, lines=lines), 0)

        # Space returns: the next victim's block is dumped, and its event
        # names that file.
        harness.resize_tmpfs(mem_block, "64m")
        since = len(lines)
        late = self.start_victims(1)
        report = [r for r in self.walk_until_reported(late, since)
                  if r[1]["process_id"] == late[0]]
        digests = self.digests(report[0][1])
        self.assertTrue(digests and digests[0], report[0][1].get("rules"))
        self.assertIn(digests[0], self.dumps())
        self.assertEqual(self.count(DUMPS_AGAIN, ("I",)), 1)
        for _, ev, _ in self.packaged():
            for d in self.digests(ev):
                self.assertTrue(d == "" or d in self.dumps(), "pid %d names %s, not on disk"
                                % (ev["process_id"], d))
        self.assertGreaterEqual(self.trojans_counter(self.status(), "dumps_written"), 1)
        self.assertEqual(agent.stop(), 0)

    # ---- var/data ------------------------------------------------------------
    def test_full_caches_keep_scanning_and_reporting_and_store_nothing_they_lost(self):
        data = self.mount("var/data", "512k")
        agent = self.tree.start_scanning_agent()
        # A running agent has reported before: its block of sequence numbers
        # is reserved in var/data (a report that cannot be numbered durably
        # is not sent, docs/host_state.md).
        first = self.start_victims(1)
        self.walk_until_reported(first)
        filler = harness.fill_filesystem(data)
        pids = self.start_victims(3)
        since = len(self.log_lines())
        self.walk_until_reported(pids, since)
        # Walks go on while the disk is full: nothing of those scans was
        # stored, so each victim is scanned and reported again.
        since = len(self.log_lines())
        reports = self.walk_until_reported(pids, since)
        lines = self.log_lines()
        for _, ev, i in reports:
            end = next((j for j in range(i + 1, len(lines)) if harness.UPLOAD_MSG in lines[j]),
                       len(lines))
            self.assertFalse([l for l in lines[i + 1:end] if REFUSED in l],
                             "the report of %d was not taken" % ev["process_id"])
        # Each cache logs its first failure of the outage, no more.
        self.assertEqual(self.count(CACHE_LOST, ("E",), lines), 1, "logged once for the outage")
        self.assertEqual(self.count("msg: database or disk is full", ("E",), lines), 2,
                         "the scan cache and the detection filter, once each")
        self.assertEqual(self.count("reset failed", lines=lines), 0)
        self.assertEqual(self.count(CACHE_AGAIN, lines=lines), 0)
        self.assertEqual(agent.stop(), 0)

        # Space returns and the agent starts again: every detection is
        # reported again, none was taken as stored.
        os.remove(filler)
        since = len(self.log_lines())
        agent = self.tree.start_agent()
        self.assertTrue(self.tree.wait_for_log(harness.STARTED, 2))
        self.walk_until_reported(pids, since)
        # Now the rows reach the file.
        self.assertTrue(self.tree.wait_for_commit())
        self.assertEqual(self.count(CACHE_LOST, ("E",)), 1)
        self.assertEqual(agent.stop(), 0)

    # ---- the dump budget -----------------------------------------------------
    def test_the_lowest_dump_budget_holds_at_every_walk(self):
        self.tree.set_ini("mem_trojans_conf.ini", "config", "dump_max_size", "100")
        mem_block = self.tree.file("var/mem_block")
        seen = {"max": 0}
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                seen["max"] = max(seen["max"], dir_bytes(mem_block))
                stop.wait(0.02)

        watcher = threading.Thread(target=watch)
        watcher.start()
        self.addCleanup(watcher.join)
        self.addCleanup(stop.set)

        agent = self.tree.start_scanning_agent()
        self.assertTrue(harness.wait_until(
            lambda: self.count("init mem_trojans config, scan_interval_time[0], "
                               "filter_interval_time[172800], score_upload_threshold[4], "
                               "dump_max_size[%d]" % LOWEST_BUDGET)))
        # Two walks of 16 victims each: more dumps than the budget holds.
        per_walk = LOWEST_BUDGET // DUMP_BYTES // 2 + 4
        taken = []
        for _ in range(2):
            since = len(self.log_lines())
            pids = self.start_victims(per_walk)
            self.walk_until_reported(pids, since)
            taken += pids
            self.assertTrue(harness.wait_until(lambda: self.trojans_counter(
                self.status(), "dumps_written") >= len(taken)))
            self.assertLessEqual(dir_bytes(mem_block), LOWEST_BUDGET)
        stop.set()
        self.assertGreater(len(taken) * DUMP_BYTES, LOWEST_BUDGET)
        self.assertLessEqual(seen["max"], LOWEST_BUDGET)
        st = self.status()
        removed = (self.trojans_counter(st, "dumps_removed_delivered")
                   + self.trojans_counter(st, "dumps_removed_waiting"))
        self.assertGreater(removed, 0, st)
        self.assertLessEqual(self.trojans_counter(st, "dump_dir_bytes"), LOWEST_BUDGET)
        self.assertGreaterEqual(self.count("dump budget: removed "), 1)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
