"""kvo-ctl events and the upload part of kvo-ctl status on an installed
tree: envelopes are fed into the spool through the real _upload2mgr (a
feeder process loading bin/kvo_upload2mgr.2.so with ctypes) while the
server URL points at a closed port, so they stay spooled; then a real
kvo-agent with the default file sink delivers them to events.jsonl.
kvo-ctl shows them decoded, in seq_id order, spooled and then delivered,
and the senders' counters."""
import json
import re
import signal
import subprocess
import sys
import unittest

from harness import Tree, upload_status, wait_until

FEEDER = r"""
import ctypes, json, sys
root, texts = sys.argv[1], json.load(open(sys.argv[2]))
base = ctypes.CDLL(root + "/lib/libobxbase.so", mode=ctypes.RTLD_GLOBAL)
base.obx_set_root(root.encode())
up = ctypes.CDLL(root + "/bin/kvo_upload2mgr.2.so")
for t in texts:
    t = t.encode()
    assert up._upload2mgr(6, t, len(t), 1) == 0
"""

# Nothing listens there: the feeder's own sender fails and keeps everything.
CLOSED_URL = "https://127.0.0.1:1/"


def envelope(seq, pid, path, rules):
    """An envelope as the scanner packages it: the event as JSON text."""
    event = {"record_time": "2024-05-01 10:00:%02d" % (seq % 60), "event_id": "MEM_DETECTION",
             "event_name": "mem_detection", "process_id": pid, "process_path": path,
             "rules": [{"rule_id": r, "score": s} for r, s in rules]}
    env = {"send_time": event["record_time"], "host_uuid": "h", "host_ip": "192.0.2.1",
           "ip_list": "192.0.2.1", "seq_id": str(seq), "app_name": "zuld-windows",
           "message": json.dumps(event, separators=(",", ":"))}
    return json.dumps(env, separators=(",", ":"))


def line(seq, state):
    return ("2024-05-01 10:00:%02d seq=%d MEM_DETECTION pid=%d path=/usr/bin/app%d "
            "rules=MT_%d:%d (%s)" % (seq % 60, seq, 1000 + seq, seq, seq, seq % 10, state))


def envelopes(first, last):
    return [envelope(i, 1000 + i, "/usr/bin/app%d" % i, [("MT_%d" % i, i % 10)])
            for i in range(first, last + 1)]


def status(tree):
    return upload_status(tree)


class CtlEvents(unittest.TestCase):
    def setUp(self):
        self.tree = Tree(self.id())
        self.tree.set_ini("agent.ini", "agent", "plugins", "kvo_upload2mgr.2.so")
        self.tree.set_ini("upload.ini", "spool", "retry_first_ms", "50")
        self.tree.set_ini("upload.ini", "spool", "retry_max_ms", "400")

    def tearDown(self):
        self.tree.cleanup()

    def feed(self, texts):
        """Spools texts through the plugin with the server unreachable."""
        self.tree.set_ini("upload.ini", "server", "url", CLOSED_URL)
        path = self.tree.file("feed.json")
        with open(path, "w") as f:
            json.dump(texts, f)
        subprocess.run([sys.executable, "-c", FEEDER, self.tree.path, path], check=True,
                       timeout=120)
        # The agent started next uses the default file sink.
        self.tree.set_ini("upload.ini", "server", "url", "")

    def events(self, *args):
        done = self.tree.ctl("events", *args)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def deliver(self, total):
        agent = self.tree.start_agent()
        self.assertTrue(wait_until(lambda: status(self.tree).get("sent") == total
                                   and status(self.tree).get("queued") == 0), status(self.tree))
        self.assertEqual(agent.stop(), 0)

    def test_spooled_then_delivered_envelopes_and_the_counters(self):
        self.feed(envelopes(1, 5) + ["not an envelope"] + envelopes(6, 8))

        done = self.events()
        self.assertEqual(done.stdout.splitlines(), [line(i, "spooled") for i in range(1, 9)])
        self.assertEqual(done.stderr,
                         "kvo-ctl: spool: envelope skipped (not JSON): not an envelope\n")
        since = self.events("--since", "5")
        self.assertEqual(since.stdout.splitlines(), [line(i, "spooled") for i in range(6, 9)])
        as_json = self.events("--json", "--since", "2")
        self.assertEqual(as_json.stdout.splitlines(), envelopes(3, 8))

        # No agent: the scanner's part fails, the counters are still shown.
        st = self.tree.ctl("status")
        self.assertEqual(st.returncode, 3, st.stderr)
        self.assertIn("upload events (kvo_upload2mgr.2.so): sink https, queued 9 (", st.stdout)
        self.assertIn("sent 0, dropped 0", st.stdout)

        self.deliver(9)
        done = self.events()
        self.assertEqual(done.stdout.splitlines(), [line(i, "delivered") for i in range(1, 9)])
        self.assertIn("events.jsonl: envelope skipped (not JSON): not an envelope", done.stderr)
        self.assertEqual(self.events("--since", "7").stdout.splitlines(),
                         [line(8, "delivered")])

        # With the scanner serving the socket: its status, then the counters.
        self.tree.set_ini("agent.ini", "agent", "plugins",
                          "kvo_mem_scan.30.so, kvo_upload2mgr.2.so, kvo_file_upload.30.so")
        agent = self.tree.start_agent()
        # The agent answers status before its scanner serves the socket.
        self.assertTrue(wait_until(lambda: "recv_succ" in self.tree.ctl("status").stdout))
        st = self.tree.ctl("status")
        self.assertEqual(st.returncode, 0, st.stderr)
        self.assertIn("recv_succ", st.stdout)
        self.assertIn("upload dumps (kvo_file_upload.30.so): sink ", st.stdout)
        # The scanner may report what it finds on this machine meanwhile.
        m = re.search(r"^upload events \(kvo_upload2mgr\.2\.so\): sink file, queued \d+ "
                      r"\(\d+ bytes\), sent (\d+), dropped 0, spool write failures 0, failures 0, "
                      r"last error none, "
                      r"next retry none, as of \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$",
                      st.stdout, re.M)
        self.assertTrue(m, st.stdout)
        self.assertGreaterEqual(int(m.group(1)), 9)
        self.assertEqual(agent.stop(), 0)

    def test_follow_prints_each_envelope_once_across_its_delivery(self):
        self.feed(envelopes(1, 3))
        out_path = self.tree.file("follow.out")
        with open(out_path, "w") as out:
            follow = subprocess.Popen([self.tree.file("bin/kvo-ctl"), "--root", self.tree.path,
                                       "events", "--follow"], stdout=out,
                                      stderr=subprocess.PIPE, text=True)
        try:
            def shown():
                with open(out_path) as f:
                    return f.read().splitlines()
            self.assertTrue(wait_until(lambda: len(shown()) >= 3))
            # Delivered meanwhile: moved from the spool to events.jsonl.
            self.deliver(3)
            self.feed(envelopes(4, 5))
            self.assertTrue(wait_until(lambda: len(shown()) >= 5))
            follow.send_signal(signal.SIGINT)
            self.assertEqual(follow.wait(timeout=60), 0, follow.stderr.read())
            self.assertEqual(shown(), [line(i, "spooled") for i in range(1, 6)])
        finally:
            if follow.poll() is None:
                follow.kill()
                follow.wait()


if __name__ == "__main__":
    unittest.main()
