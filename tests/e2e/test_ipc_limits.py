"""The control socket of an installed agent serves everyone in turn: 64
connections that send nothing or half a header, and a client that pipelines
thousands of status queries and never reads, do not lock kvo-ctl out or stop
the scanner's passes; 200 kvo-ctl clients at once are all answered, the
silent and the half-sent connections are closed by their deadlines, and the
agent's descriptors come back to what they were."""

import os
import socket
import struct
import subprocess
import unittest

import harness

MAGIC = 0x4B564F49
VERSION = 1
STATUS_QUERY = 2
CONN_LIMIT = 64
CONCURRENT = 200


def request_header(kind, cmd=0):
    """magic u32, version u16, type u16, cmd u32, has_msg u32, msg_len u32."""
    return struct.pack("<IHHIII", MAGIC, VERSION, kind, cmd, 0, 0)


class SocketLimits(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id())
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")
        self.socks = []
        self.agent = self.tree.start_scanning_agent()

    def tearDown(self):
        for s in self.socks:
            s.close()
        self.agent.stop()
        self.tree.cleanup()

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.tree.file("var/run/sc_hdl.sock"))
        self.socks.append(s)
        return s

    def passes(self):
        return self.tree.log_count("scan process cache")

    def test_idle_and_half_header_clients_do_not_lock_out_status(self):
        for i in range(CONN_LIMIT):
            s = self.connect()
            if i % 2:
                s.sendall(request_header(STATUS_QUERY)[:7])
        done = self.tree.ctl("status")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("mem_scan:memory trojans", done.stdout)

    def wait_closed_by_agent(self, s):
        """Reads until the agent closes s; the bytes it sent first."""
        s.settimeout(harness.DEADLINE_S)
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return got
            got += chunk

    def test_200_concurrent_clients_and_silent_ones_leave_descriptors_at_base(self):
        self.assertTrue(self.tree.wait_for_log(harness.WALK_END))
        base = self.agent.fd_count()
        silent = self.connect()
        half = self.connect()
        half.sendall(request_header(STATUS_QUERY)[:7])
        ctl = [self.tree.file("bin/kvo-ctl"), "--root", self.tree.path,
               "--timeout", str(int(harness.DEADLINE_S * 2))]
        procs = [subprocess.Popen(ctl + ["status"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(CONCURRENT)]
        results = [(p.communicate(timeout=harness.DEADLINE_S * 3), p.returncode) for p in procs]
        failed = [(rc, out[-300:], err[-300:]) for (out, err), rc in results
                  if rc != 0 or "mem_scan:memory trojans" not in out]
        self.assertEqual(failed, [], "%d of %d clients not answered" % (len(failed), CONCURRENT))

        # The half frame is answered as incomplete, the silent one just
        # closed, each by its own deadline.
        self.assertNotEqual(self.wait_closed_by_agent(half), b"")
        self.assertEqual(self.wait_closed_by_agent(silent), b"")
        self.assertEqual(sum(1 for l in self.tree.log_lines()
                             if "request incomplete" in l and "connection closed" in l), 1)
        self.assertTrue(harness.wait_until(lambda: self.agent.fd_count() <= base),
                        "descriptors: %d, at the start %d" % (self.agent.fd_count(), base))
        self.assertTrue(self.agent.running())

    def test_client_that_never_reads_does_not_stall_others(self):
        s = self.connect()
        s.setblocking(False)
        burst = request_header(STATUS_QUERY) * 3000
        sent = 0
        try:
            while sent < len(burst):
                sent += s.send(burst[sent:])
        except BlockingIOError:
            pass  # the server reads only what it serves; the rest waits
        self.assertGreater(sent, 0)
        before = self.passes()
        done = self.tree.ctl("status")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # The scanner's main loop goes on passing meanwhile.
        self.assertTrue(harness.wait_until(lambda: self.passes() >= before + 3))
        self.assertTrue(self.agent.running())


if __name__ == "__main__":
    unittest.main()
