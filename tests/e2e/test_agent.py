"""kvo-agent with the memory scanner on a staged tree: start, switch off and
on through kvo-ctl, status over IPC, and a clean stop on SIGTERM."""

import signal
import subprocess
import unittest

import harness

STARTED = harness.STARTED
EXITED = harness.EXITED
TEARDOWN_LAST = [STARTED, EXITED]


class AgentLifecycle(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.tree.cleanup)

    def test_start_logs_success(self):
        agent = self.tree.start_scanning_agent()
        self.assertTrue(agent.running())
        self.assertIn("kvo-agent starting", agent.stderr_text())
        self.assertIn("kvo_memory_scan plugin init", agent.stderr_text())
        self.assertEqual(self.tree.log_count(EXITED), 0)

    def test_switch_off_then_on_starts_a_fresh_worker(self):
        agent = self.tree.start_scanning_agent()
        off = self.tree.ctl("switch", "mem_scan", "off")
        self.assertEqual(off.returncode, 0, off.stderr)
        self.assertTrue(self.tree.wait_for_log(EXITED), "worker did not stop")
        # The worker is gone: status says so, from the agent that still runs.
        self.assertTrue(harness.wait_until(
            lambda: "\nscanning: off: switched off in " in self.tree.ctl("status").stdout))
        self.assertEqual(self.tree.ctl("status").returncode, 0)

        on = self.tree.ctl("switch", "mem_scan", "on")
        self.assertEqual(on.returncode, 0, on.stderr)
        self.assertTrue(self.tree.wait_for_log(STARTED, count=2), "worker did not start again")
        self.assertTrue(agent.wait_for_stderr("kvo_memory_scan plugin init", count=2))
        status = self.tree.ctl("status")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertEqual(agent.stop(), 0)

    def test_sigterm_stops_cleanly_and_keeps_the_switch_file(self):
        agent = self.tree.start_scanning_agent()
        self.assertEqual(agent.stop(signal.SIGTERM), 0, agent.stderr_text())
        self.assertEqual(self.tree.log_count(EXITED), 1)
        lines = [l for l in self.tree.log_lines() if l.endswith(STARTED) or l.endswith(EXITED)]
        self.assertTrue(lines[-1].endswith(EXITED))
        self.assertIn("kvo-agent stopped", agent.stderr_text())
        # Scanning was turned off in memory only; the operator's file says on.
        self.assertEqual(self.tree.get_ini("module_switch.ini", "module_switch", "mem_scan"), "1")
        # So the next start scans again.
        self.tree.start_scanning_agent()

    def test_sigint_stops_cleanly(self):
        agent = self.tree.start_scanning_agent()
        self.assertEqual(agent.stop(signal.SIGINT), 0, agent.stderr_text())
        self.assertEqual(self.tree.log_count(EXITED), 1)

    def test_status_and_commands_are_answered(self):
        self.tree.start_scanning_agent()
        status = self.tree.ctl("status")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn("recv_succ", status.stdout)
        known = self.tree.ctl("cmd", "6")
        self.assertEqual(known.returncode, 0, known.stderr)
        self.assertIn("recv_succ", known.stdout)
        unknown = self.tree.ctl("cmd", "7")
        self.assertEqual(unknown.returncode, 1)
        self.assertIn("error cmd", unknown.stdout)

    def test_switch_off_at_start_keeps_the_worker_stopped(self):
        self.tree.set_ini("module_switch.ini", "module_switch", "mem_scan", "0")
        self.tree.set_ini("module_switch.ini", "module_switch", "mem_scan_alt", "0")
        agent = self.tree.start_agent()
        self.assertTrue(self.tree.wait_for_log(EXITED))
        self.assertTrue(agent.running())
        self.tree.ctl("switch", "mem_scan", "on")
        self.assertTrue(self.tree.wait_for_log(STARTED, count=2))
        self.assertEqual(agent.stop(), 0)


class AgentCommandLine(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.tree.cleanup)

    def run_agent(self, *args):
        return subprocess.run([self.tree.file("bin/kvo-agent"), *args], capture_output=True,
                              text=True, timeout=harness.DEADLINE_S)

    def test_usage_and_bad_starts_have_their_exit_status(self):
        self.assertEqual(self.run_agent("--help").returncode, 0)
        self.assertEqual(self.run_agent("--bogus").returncode, 2)
        self.assertEqual(self.run_agent("--root", self.tree.file("no/such/dir")).returncode, 2)
        # A plugin list naming nothing loadable is a failed start, not an idle agent.
        self.tree.set_ini("agent.ini", "agent", "plugins", "kvo_missing.1.so")
        bad = self.run_agent("--root", self.tree.path)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("cannot load plugin kvo_missing.1.so", bad.stderr)


if __name__ == "__main__":
    unittest.main()
