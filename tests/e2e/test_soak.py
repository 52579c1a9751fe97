"""Long and crowded runs of an installed agent.

Switching scanning off and on many times costs nothing that stays: the
agent's resident memory and descriptors after the hundredth cycle are those
after the tenth, and the agent's exit finds no leak (LeakSanitizer in a
KVO_SANITIZE build, memcheck under valgrind). Every cycle waits for the
worker's exit line and then its start line, so each one is a whole teardown
and start-up: IPC handlers, keep-alive, both caches, the engine's scanner
with its rules, the timers, the log.

Walks while 2000 processes start and end (many end between the snapshot
and their visit, some after they were queued or while they are scanned)
end, count every process once, report nothing and leave the agent running;
bench/soak walks one snapshot of 2000 such processes.

A process with 100,000 mappings of alternating protections is scanned whole
by the agent with its memory bounded, and the string in its last mapping is
found; under a byte limit the scan stops at the limit and says so.

Run in the sanitized build as well (label "sanitized", scripts/test.sh); the
long series with figures is bench/soak."""

import json
import os
import random
import re
import subprocess
import sys
import threading
import time
import unittest

import harness

CYCLES = 100
VALGRIND_CYCLES = 50
WARM_UP = 10
WINDOW = 10
# A leak of a few kB per cycle adds up to more than this over 80 cycles; the
# sanitizers catch smaller ones.
RSS_SLACK_KB = 1024
SUPPRESSIONS = os.path.join(harness.HERE, "valgrind.supp")
PYTHON = os.path.realpath(sys.executable)


def sanitized_build():
    """True when the build under test was configured with KVO_SANITIZE."""
    try:
        with open(os.path.join(harness.build_dir(), "CMakeCache.txt")) as f:
            return re.search(r"^KVO_SANITIZE:BOOL=ON$", f.read(), re.M) is not None
    except OSError:
        return False


class SwitchCycles(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        self.children = harness.Children()
        self.addCleanup(self.children.stop)
        # A process with the test string, and every other program
        # white-listed: the first walk reports it, the later ones find it in
        # the scan cache, so every cycle opens and closes caches that hold
        # rows.
        self.tree.scan_only(PYTHON)
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")
        self.planted = self.children.start([PYTHON, "-c", harness.PLANTED, *harness.TEST_PIECES])

    def wait_detected(self, timeout=harness.DEADLINE_S * 4):
        """Waits for the planted process's report (walks are asked for until
        one takes it as old enough)."""
        self.assertTrue(self.tree.wait_old_enough([self.planted.pid], timeout=timeout))
        self.assertTrue(harness.wait_until(
            lambda: harness.reported_events(self.tree.log_lines()), timeout),
            "the planted process was not reported")

    def cycle(self, agent, timeout=harness.DEADLINE_S):
        """One switch off and on; the agent's (descriptors, RSS kB) while no
        worker runs."""
        return self.tree.switch_off_on(lambda: (agent.fd_count(), agent.memory_kb()), timeout)

    def assert_flat(self, samples, check_rss):
        head = samples[WARM_UP:WARM_UP + WINDOW]
        tail = samples[-WINDOW:]
        series = "descriptors/RSS kB per cycle: %s" % samples
        self.assertLessEqual(max(s[0] for s in tail), max(s[0] for s in head), series)
        if check_rss:
            self.assertLessEqual(max(s[1] for s in tail), max(s[1] for s in head) + RSS_SLACK_KB,
                                 series)

    def assert_detected_once(self):
        events = harness.reported_events(self.tree.log_lines())
        self.assertEqual(len(events), 1, "one report in all cycles, then the caches")

    def test_switch_cycles_keep_memory_and_descriptors_flat(self):
        sanitized = sanitized_build()
        agent = self.tree.start_scanning_agent()
        self.wait_detected()
        samples = [self.cycle(agent) for _ in range(CYCLES)]
        # ASan keeps freed blocks in quarantine, so its RSS grows by design;
        # its leak check at exit stands in for the RSS check.
        self.assert_flat(samples, check_rss=not sanitized)
        self.assertEqual(agent.stop(), 0, agent.stderr_text()[-4000:])
        stderr = agent.stderr_text()
        self.assertNotIn("LeakSanitizer", stderr)
        self.assertNotIn("AddressSanitizer", stderr)
        self.assertNotIn("runtime error:", stderr)
        self.assertEqual(self.tree.log_count(harness.EXITED), CYCLES + 1)
        self.assert_detected_once()

    def test_switch_cycles_under_valgrind_leave_no_error_and_no_leak(self):
        if sanitized_build():
            self.skipTest("valgrind does not run sanitized programs")
        valgrind = harness.program("valgrind")
        if valgrind is None:
            self.fail("valgrind is missing (scripts/setup-deps.sh installs it)")
        report = self.tree.file("memcheck.log")
        wrapper = (valgrind, "--tool=memcheck", "--leak-check=full",
                   "--errors-for-leak-kinds=definite", "--error-exitcode=99",
                   "--suppressions=" + SUPPRESSIONS, "--log-file=" + report)
        slow = harness.DEADLINE_S * 4
        agent = self.tree.start_scanning_agent(wrapper=wrapper, timeout=slow)
        self.wait_detected(timeout=slow)
        samples = [self.cycle(agent, timeout=slow) for _ in range(VALGRIND_CYCLES)]
        # memcheck holds freed blocks back (--freelist-vol), so RSS says
        # nothing here; descriptors do.
        self.assert_flat(samples, check_rss=False)
        status = agent.stop(timeout=slow)
        with open(report) as f:
            text = f.read()
        self.assertEqual(status, 0, text[-6000:])
        self.assertIn("ERROR SUMMARY: 0 errors", text, text[-6000:])
        self.assertNotRegex(text, r"definitely lost: [1-9]")
        self.assert_detected_once()


SHORT_LIVED = 2000
AT_ONCE = 200


def spawn_short_lived(total, at_once, stop):
    """Keeps at_once children alive, each killed after 0.2 to 6 s, until
    total have been started and have ended (or stop is set). A walk visits
    a process every 100 ms, so one of about 20 s sees a child end before its
    visit, or after it was queued, or while the engine reads it."""
    alive = []
    started = 0
    rng = random.Random(total)
    while (started < total or alive) and not stop.is_set():
        now = time.monotonic()
        for p, end in [a for a in alive if a[1] <= now]:
            p.kill()
            p.wait()
            alive.remove((p, end))
        while started < total and len(alive) < at_once:
            alive.append((subprocess.Popen([harness.sleeper(), "600"]),
                          time.monotonic() + rng.uniform(0.2, 6.0)))
            started += 1
        time.sleep(0.01)
    for p, _ in alive:
        p.kill()
        p.wait()


class ShortLivedProcesses(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        # Old enough at once, so those still alive at their visit are queued
        # and scanned, and some end under the engine.
        self.tree.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")

    def state(self):
        try:
            with open(self.tree.file("var/data/mem_scan_state.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def test_walks_over_2000_short_lived_processes_end_and_count_each_once(self):
        agent = self.tree.start_scanning_agent()
        self.assertTrue(self.tree.wait_for_log(harness.WALK_END))
        stop = threading.Event()
        spawner = threading.Thread(target=spawn_short_lived, args=(SHORT_LIVED, AT_ONCE, stop))
        spawner.start()
        self.addCleanup(spawner.join)
        self.addCleanup(stop.set)

        # Walk after walk while the children come and go, then one more over
        # what is left.
        walks = self.tree.log_count(harness.WALK_END)
        while spawner.is_alive():
            self.assertEqual(self.tree.ctl("scan-all").returncode, 0)
            self.assertTrue(self.tree.wait_for_log(harness.WALK_END, walks + 1,
                                                   timeout=harness.DEADLINE_S * 2),
                            "a walk did not end")
            walks += 1
            self.assertTrue(agent.running())
        self.assertEqual(self.tree.ctl("scan-all").returncode, 0)
        self.assertTrue(self.tree.wait_for_log(harness.WALK_END, walks + 1))

        def all_walks_counted():
            st = self.state()
            done = st.get("lifetime", {}).get("walks", 0) >= walks + 1
            return st if done and "walk_under_way" not in st else None

        st = harness.wait_until(all_walks_counted)
        self.assertTrue(st, self.state())
        life = st["lifetime"]
        self.assertGreaterEqual(life["listed"], AT_ONCE, life)
        self.assertEqual(life["listed"], sum(life["skipped"].values()) + life["queued"], life)
        self.assertLessEqual(life["scanned"], life["queued"], life)
        self.assertGreater(life["skipped"]["no_record"], 0, life)
        self.assertGreater(life["queued"], 0, life)
        self.assertEqual(life["detected"], 0, life)
        self.assertEqual(harness.reported_events(self.tree.log_lines()), [])
        status = self.tree.ctl("status")
        self.assertEqual(status.returncode, 0, status.stdout + status.stderr)
        self.assertEqual(agent.stop(), 0, agent.stderr_text()[-3000:])


MAPPINGS = 100000
MAP_COUNT_PATH = "/proc/sys/vm/max_map_count"
# What the agent may grow by while it scans the target: the engine reads a
# window (4 MiB and its overlap) at a time, whatever the number of mappings.
SCAN_GROWTH_KB = 64 * 1024


def raise_map_count(needed):
    """Raises the kernel's limit of mappings per process to needed when it
    is lower (the test runs as root). It is left raised: tests of this and of
    a second copy of the suite may run at once, and putting the old value
    back under one of them would fail its target's mappings."""
    with open(MAP_COUNT_PATH) as f:
        if int(f.read()) >= needed:
            return
    with open(MAP_COUNT_PATH, "w") as f:
        f.write(str(needed))


class ManyMappings(unittest.TestCase):
    def setUp(self):
        raise_map_count(MAPPINGS + 1000)
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        self.children = harness.Children()
        self.addCleanup(self.children.stop)
        self.target = self.children.start([harness.many_maps(), str(MAPPINGS), *harness.TEST_PIECES])
        with open("/proc/%d/maps" % self.target.pid) as f:
            self.assertGreaterEqual(sum(1 for _ in f), MAPPINGS)

    def scan_target(self):
        done = self.tree.ctl("--timeout", str(int(harness.DEADLINE_S * 4)), "scan-pid",
                             str(self.target.pid), timeout=harness.DEADLINE_S * 5)
        return done.returncode, done.stdout + done.stderr

    def test_100k_mappings_are_scanned_whole_with_the_agent_memory_bounded(self):
        agent = self.tree.start_scanning_agent()
        base = agent.memory_kb("VmRSS")
        rc, out = self.scan_target()
        self.assertEqual(rc, 1, out)
        self.assertIn(harness.TEST_RULE, out)
        # ASan's quarantine keeps what the scan freed; its bound is its own.
        if not sanitized_build():
            self.assertLessEqual(agent.memory_kb("VmHWM") - base, SCAN_GROWTH_KB)
        self.assertFalse(any("scan stopped at the" in l for l in self.tree.log_lines()))
        self.assertEqual(agent.stop(), 0)

    def test_a_byte_limit_stops_the_scan_and_is_reported(self):
        self.tree.set_ini("windows_strategy.ini", "limits", "max_process_mib", "1")
        agent = self.tree.start_scanning_agent()
        rc, out = self.scan_target()
        self.assertNotIn(harness.TEST_RULE, out)
        self.assertTrue(self.tree.wait_for_log(
            "pid %d: scan stopped at the byte limit of 1 MiB" % self.target.pid), out)
        self.assertTrue(agent.running())
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
