"""Delivery by a real kvo-agent that follows what the HTTPS server answers:

- a 413 makes the sender split the batch, down to the one envelope the
  server takes in no batch; that one is dropped, counted and logged, and
  every other envelope is delivered once, in order;
- the Retry-After of a 429 or a 503 (delta-seconds or an HTTP-date) sets
  the pause before the next attempt, cut to [spool] retry_max_ms, as the
  status shows it (next_retry_ms against updated_ms, both written by the
  same round).

Envelopes are spooled through the plugin's own _upload2mgr in a feeder
process (ctypes) before the agent starts; POSTs are counted by the
receiver."""
import email.utils
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from harness import Tree, upload_status, wait_until
from https_receiver import Receiver

FEEDER = r"""
import ctypes, sys
root, texts = sys.argv[1], sys.argv[2]
base = ctypes.CDLL(root + "/lib/libobxbase.so", mode=ctypes.RTLD_GLOBAL)
base.obx_set_root(root.encode())
up = ctypes.CDLL(root + "/bin/kvo_upload2mgr.2.so")
for line in open(texts, "rb").read().split(b"\n"):
    if line:
        assert up._upload2mgr(6, line, len(line), 1) == 0
"""


def feed(tree, texts, url):
    """Spools texts (one envelope each) through _upload2mgr, then sets
    [server] url and removes the feeder's own status file so that the
    agent's is the one read. The feeder's plugin starts a sender of its own:
    while it feeds, the url names a port nothing listens on, so that this
    sender delivers nothing and takes none of the receiver's answers."""
    tree.set_ini("upload.ini", "server", "url", "https://127.0.0.1:1/events")
    path = tree.file("feed.txt")
    with open(path, "w") as f:
        f.write("\n".join(texts) + "\n")
    subprocess.run([sys.executable, "-c", FEEDER, tree.path, path], check=True, timeout=120)
    tree.set_ini("upload.ini", "server", "url", url)
    try:
        os.remove(tree.file("var/upload/status.json"))
    except FileNotFoundError:
        pass


def envelope(i, pad=0):
    return json.dumps({"seq": str(i), "pad": "x" * pad, "message": json.dumps({"i": i})})


class DeliveryAnswers(unittest.TestCase):
    def setUp(self):
        self.recv = Receiver()
        self.addCleanup(self.recv.close)
        self.tree = self.new_tree()

    def new_tree(self, retry_max_ms=400):
        tree = Tree(self.id())
        self.addCleanup(tree.cleanup)
        tree.set_ini("agent.ini", "agent", "plugins", "kvo_upload2mgr.2.so")
        tree.set_ini("upload.ini", "server", "ca_file", self.recv.ca)
        tree.set_ini("upload.ini", "spool", "retry_first_ms", "50")
        tree.set_ini("upload.ini", "spool", "retry_max_ms", str(retry_max_ms))
        tree.set_ini("upload.ini", "spool", "batch_max", "50")
        return tree

    def test_a_batch_too_large_is_split_and_the_envelope_too_large_alone_is_dropped(self):
        big = 7
        self.recv.max_body = 4000
        feed(self.tree, [envelope(i, 6000 if i == big else 40) for i in range(20)],
             self.recv.url())
        agent = self.tree.start_agent()
        self.assertTrue(wait_until(lambda: upload_status(self.tree).get("queued") == 0),
                        "still queued: %s" % upload_status(self.tree))
        st = upload_status(self.tree)
        self.assertEqual(st["sent"], 19)
        self.assertEqual(st["dropped"], 1)
        self.assertIn("HTTP 413", st["last_drop"])
        got = [int(json.loads(l)["seq"]) for l in self.recv.lines()]
        self.assertEqual(got, [i for i in range(20) if i != big])
        # Every refused POST held more than one envelope but one: the big
        # envelope alone, refused once and never offered again.
        refused = [lines for status, lines in self.recv.answered if status == 413]
        self.assertEqual(refused.count(1), 1, self.recv.answered)
        self.assertLessEqual(len(refused), 1 + 6, self.recv.answered)  # halvings of 50
        self.assertTrue(any("too large for the destination (HTTP 413): dropped" in l
                            for l in self.tree.log_lines("upload2mgr")))
        self.assertEqual(agent.stop(), 0)

    def test_retry_after_of_429_and_503_sets_the_pause_within_the_cap(self):
        def date_in(s):
            return lambda: email.utils.formatdate(time.time() + s, usegmt=True)

        rows = [
            # (status, Retry-After, retry_max_ms, least pause, most pause) in ms
            (429, "40", 120000, 40000, 40000),
            (503, date_in(50), 120000, 45000, 51000),
            (429, "3600", 30000, 30000, 30000),
        ]
        for status, after, cap, lo, hi in rows:
            with self.subTest(status=status, cap=cap):
                tree = self.new_tree(cap)
                self.recv.answers = [(status, {"Retry-After": after})]
                feed(tree, [envelope(1)], self.recv.url())
                agent = tree.start_agent()
                self.assertTrue(wait_until(lambda: upload_status(tree).get("failures") == 1),
                                upload_status(tree))
                st = upload_status(tree)
                self.assertEqual(st["last_error"], "HTTP %d" % status)
                pause = st["next_retry_ms"] - st["updated_ms"]
                self.assertGreaterEqual(pause, lo - 1000, st)  # a second for the status write
                self.assertLessEqual(pause, hi, st)
                self.assertEqual([a for a in self.recv.answered if a[0] == status], [(status, 1)])
                self.assertEqual(agent.stop(), 0)
                self.recv.answered.clear()


if __name__ == "__main__":
    unittest.main()
