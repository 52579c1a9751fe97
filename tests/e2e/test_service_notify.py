"""kvo-agent under a notify-aware service manager: a datagram socket of the
test stands in for systemd's, named in NOTIFY_SOCKET as systemd names it."""

import os
import select
import signal
import socket
import tempfile
import unittest

import harness


class FakeManager:
    """The manager's end of the notification socket."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="notify-")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def close(self):
        self.sock.close()

    def _drain(self):
        while select.select([self.sock], [], [], 0)[0]:
            self.messages.append(self.sock.recv(4096).decode())

    def wait_for(self, predicate):
        """Waits until one of the messages received so far satisfies
        predicate; the message, or None."""
        found = []

        def step():
            select.select([self.sock], [], [], harness.POLL_S)
            self._drain()
            found[:] = [m for m in self.messages if predicate(m)]
            return bool(found)

        return found[0] if harness.wait_until(step) else None


class ServiceNotify(unittest.TestCase):
    def test_ready_watchdog_status_and_stopping(self):
        mgr = FakeManager()
        self.addCleanup(mgr.close)
        with harness.Tree(self.id()) as tree:
            env = {"NOTIFY_SOCKET": mgr.path, "WATCHDOG_USEC": "400000"}
            saved = {k: os.environ.get(k) for k in env}
            os.environ.update(env)
            try:
                agent = tree.start_scanning_agent()
            finally:
                for k, v in saved.items():
                    os.environ.pop(k) if v is None else os.environ.__setitem__(k, v)

            ready = mgr.wait_for(lambda m: m.startswith("READY=1"))
            self.assertRegex(ready, r"^READY=1\nSTATUS=running \d+ plugin\(s\), memory scanning on$")
            # Pings at half the timeout: several arrive while the agent runs.
            self.assertTrue(mgr.wait_for(lambda m: mgr.messages.count("WATCHDOG=1") >= 3),
                            mgr.messages)
            self.assertLess(mgr.messages.index(ready), mgr.messages.index("WATCHDOG=1"))

            # Scanning switched off: the status says so; the agent is healthy,
            # so the pings go on.
            self.assertEqual(tree.ctl("switch", "mem_scan", "off").returncode, 0)
            self.assertTrue(mgr.wait_for(
                lambda m: m == "STATUS=memory scanning switched off (config/module_switch.ini)"),
                mgr.messages)
            pings = mgr.messages.count("WATCHDOG=1")
            self.assertTrue(mgr.wait_for(lambda m: mgr.messages.count("WATCHDOG=1") > pings + 1))
            self.assertEqual(tree.ctl("switch", "mem_scan", "on").returncode, 0)
            self.assertTrue(tree.wait_for_log(harness.STARTED, 2))
            self.assertTrue(mgr.wait_for(
                lambda m: m == "STATUS" + ready.split("STATUS", 1)[1]))

            agent.send(signal.SIGTERM)
            self.assertTrue(mgr.wait_for(lambda m: m.startswith("STOPPING=1")), mgr.messages)
            self.assertEqual(agent.stop(), 0)
            self.assertIn("STOPPING=1\nSTATUS=stopping the plugins", mgr.messages)


if __name__ == "__main__":
    unittest.main()
