"""Delivery of spooled envelopes by the upload plugin in a real kvo-agent to
a local HTTPS receiver: an outage and a kill -9 lose nothing and keep the
order, a certificate of another CA is refused, the spool cap drops the
oldest and counts them. Envelopes are fed through the plugin's own
_upload2mgr in a feeder process (ctypes) before the agent starts."""
import ctypes
import json
import os
import subprocess
import sys
import unittest

from harness import Tree, upload_status, wait_until
from https_receiver import Receiver

FEEDER = r"""
import ctypes, sys
root, n, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
base = ctypes.CDLL(root + "/lib/libobxbase.so", mode=ctypes.RTLD_GLOBAL)
base.obx_set_root(root.encode())
up = ctypes.CDLL(root + "/bin/kvo_upload2mgr.2.so")
for i in range(first, first + n):
    t = ('{"seq":"%d","message":"{\\"i\\":%d}"}' % (i, i)).encode()
    assert up._upload2mgr(6, t, len(t), 1) == 0
"""


def feed(tree, n, first=0):
    subprocess.run([sys.executable, "-c", FEEDER, tree.path, str(n), str(first)], check=True,
                   timeout=120)


def feed_for_agent(tree, n, first=0):
    """feed, then forget the feeder's own status file: the feeder's sender
    (started by its first _upload2mgr) writes one too, and the agent's
    counters must not be read from it."""
    feed(tree, n, first)
    try:
        os.remove(tree.file("var/upload/status.json"))
    except FileNotFoundError:
        pass


def status(tree):
    return upload_status(tree)


def seqs(lines):
    return [int(json.loads(l)["seq"]) for l in lines]


class UploadDelivery(unittest.TestCase):
    def setUp(self):
        self.recv = Receiver()
        self.tree = Tree(self.id())
        self.tree.set_ini("agent.ini", "agent", "plugins", "kvo_upload2mgr.2.so")
        self.tree.set_ini("upload.ini", "server", "url", self.recv.url())
        self.tree.set_ini("upload.ini", "server", "ca_file", self.recv.ca)
        self.tree.set_ini("upload.ini", "spool", "retry_first_ms", "50")
        self.tree.set_ini("upload.ini", "spool", "retry_max_ms", "400")
        self.tree.set_ini("upload.ini", "spool", "batch_max", "50")

    def tearDown(self):
        self.tree.cleanup()
        self.recv.close()

    def test_outage_and_kill_lose_nothing_and_keep_the_order(self):
        self.recv.mode = "500"
        feed_for_agent(self.tree, 300)
        agent = self.tree.start_agent()
        self.assertTrue(wait_until(lambda: status(self.tree).get("failures", 0) >= 2))
        self.assertEqual(status(self.tree)["last_error"], "HTTP 500")
        self.assertEqual(status(self.tree)["queued"], 300)
        agent.proc.kill()  # kill -9 with everything spooled
        agent.proc.wait()
        self.recv.mode = "ok"
        agent = self.tree.start_agent()
        self.assertTrue(wait_until(lambda: len(self.recv.lines()) >= 300))
        got = seqs(self.recv.lines())
        # Every envelope, in order; a batch may come twice only when its
        # acknowledgement was lost, which this run does not cause.
        self.assertEqual(got, list(range(300)))
        self.assertTrue(all(ct == "application/x-ndjson" for _, ct, _ in self.recv.bodies))
        self.assertTrue(wait_until(lambda: status(self.tree).get("sent") == 300))
        self.assertEqual(agent.stop(), 0)

    def test_a_certificate_of_another_ca_is_refused(self):
        self.tree.set_ini("upload.ini", "server", "ca_file", self.recv.other_ca)
        feed_for_agent(self.tree, 3)
        agent = self.tree.start_agent()
        self.assertTrue(wait_until(lambda: status(self.tree).get("failures", 0) >= 2))
        self.assertIn("curl:", status(self.tree)["last_error"])
        self.assertEqual(self.recv.lines(), [])
        self.assertEqual(status(self.tree)["queued"], 3)
        self.assertEqual(agent.stop(), 0)

    def test_a_stalling_server_does_not_hold_the_stop(self):
        self.recv.mode = "500"
        feed_for_agent(self.tree, 2)
        self.recv.mode = "stall"
        self.tree.set_ini("upload.ini", "server", "timeout_ms", "600000")
        agent = self.tree.start_agent()
        self.assertTrue(agent.wait_for_stderr("plugin kvo_upload2mgr.2.so started"))
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(status(self.tree).get("queued"), 2)

    def test_the_spool_cap_drops_the_oldest_and_counts_them(self):
        self.tree.set_ini("upload.ini", "spool", "max_mib", "1")
        self.tree.set_ini("upload.ini", "spool", "segment_kib", "64")
        self.recv.mode = "500"
        # About 60 bytes a record: 30000 records pass 1 MiB.
        feed_for_agent(self.tree, 30000)
        self.recv.mode = "ok"
        agent = self.tree.start_agent()
        self.assertTrue(wait_until(lambda: status(self.tree).get("queued") == 0))
        st = status(self.tree)
        got = seqs(self.recv.lines())
        self.assertGreater(st["dropped"], 0)
        self.assertEqual(st["dropped"] + st["sent"], 30000)
        self.assertEqual(got, list(range(30000 - len(got), 30000)), "the newest are kept")
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
