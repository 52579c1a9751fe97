"""A stop is served in the middle of a walk: a switch-off ends the worker and
SIGTERM ends the agent without waiting for the walk to reach the end of its
snapshot. The walk (limited to the test's processes) is made long by 100
children and a white list that exempts every path (each process is visited with a 100 ms pause and none is
queued), and the order of the log's events shows where the walk was when
the stop came."""

import os
import signal
import subprocess
import unittest

import harness

STARTED = harness.STARTED
EXITED = harness.EXITED
WALK_END = "process snapshot walked to its end"
WALK_LEFT = "process walk left at pid"
CHILDREN = 100



class StopDuringWalk(unittest.TestCase):
    def setUp(self):
        self.children = [subprocess.Popen([harness.sleeper(), "600"]) for _ in range(CHILDREN)]
        self.tree = harness.Tree(self.id())
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")
        # Every path is white-listed: the walk visits each process with its
        # pause and queues none, so the whole walk is one long step.
        self.tree.set_ini("mem_scan.ini", "config", "process_live_time", "60")
        self.tree.set_ini("mem_scan.ini", "process_path", "sum", "1")
        self.tree.set_ini("mem_scan.ini", "process_path", "process_path0", "/")

    def tearDown(self):
        for c in self.children:
            c.kill()
            c.wait()
        self.tree.cleanup()

    def walk_in_progress(self):
        """Waits until the first pass, whose walk step visits the whole
        snapshot, has begun."""
        self.assertTrue(self.tree.wait_for_log(STARTED))
        self.assertTrue(self.tree.wait_for_log("scan process cache"))

    def assert_left_mid_walk(self):
        events = [harness.log_message(l) for l in self.tree.log_lines()]
        exit_at = events.index(EXITED)
        before = events[:exit_at]
        self.assertNotIn(WALK_END, before, "the walk was finished before the stop")
        left = [i for i, e in enumerate(before) if e.startswith(WALK_LEFT)]
        self.assertTrue(left, "no walk step was cut short by the stop")

    def test_switch_off_ends_the_worker_mid_walk(self):
        agent = self.tree.start_agent()
        self.walk_in_progress()
        done = self.tree.ctl("switch", "mem_scan", "off")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(self.tree.wait_for_log(EXITED))
        self.assert_left_mid_walk()
        self.assertTrue(agent.running())
        self.assertEqual(agent.stop(), 0)

    def test_sigterm_ends_the_agent_mid_walk_with_status_0(self):
        agent = self.tree.start_agent()
        self.walk_in_progress()
        self.assertEqual(agent.stop(signal.SIGTERM), 0)
        self.assertEqual(self.tree.log_count(EXITED), 1)
        self.assert_left_mid_walk()


if __name__ == "__main__":
    unittest.main()
