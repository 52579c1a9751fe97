"""Delivery end to end on an installed tree with a local HTTPS receiver (its
own CA):

- a live child holding the shipped test string is found by the agent's walk;
  its detection envelope reaches [server] url and its dump reaches
  [server] file_url as multipart/form-data;
- envelopes the agent spools while the server refuses connections are all
  delivered, in order, once it listens again;
- a kill -9 of the agent while it is spooling and delivering loses none that
  _upload2mgr took and tears none.

The last two feed the real agent through a small plugin (built here with the
system's C compiler and listed in agent.ini after the upload plugin) whose
thread calls _upload2mgr in a loop and appends "<index> <result>" to a file
after every call returns, so the test knows which envelopes were taken."""

import hashlib
import json
import os
import socket
import subprocess
import sys
import unittest

import harness
import test_detection as det
from https_receiver import Receiver

HOST_UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
BATCH_MAX = 50

FEEDER_C = r"""
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

typedef int (*upload_fn)(int, const char *, unsigned, int);

static void *feed(void *arg)
{
    (void)arg;
    int fd = open(FEED_OUT, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    void *m = dlopen(FEED_PLUGIN, RTLD_NOW);
    upload_fn up = m ? (upload_fn)dlsym(m, "_upload2mgr") : 0;
    if (fd < 0 || !up) {
        if (fd >= 0 && write(fd, "error\n", 6) < 0) {
        }
        return 0;
    }
    for (long i = FEED_FIRST; i < FEED_FIRST + FEED_COUNT; i++) {
        char text[512], line[64];
        int n = snprintf(text, sizeof text,
                         "{\"seq\":\"%ld\",\"pad\":\"%0200d\",\"message\":\"{\\\"i\\\":%ld}\"}",
                         i, 0, i);
        int rc = up(6, text, (unsigned)n, 1);
        int k = snprintf(line, sizeof line, "%ld %d\n", i, rc);
        if (write(fd, line, (size_t)k) < 0) {
        }
    }
    if (write(fd, "done\n", 5) < 0) {
    }
    return 0;
}

int kvo_feeder_init(void)
{
    pthread_t t;
    if (pthread_create(&t, 0, feed, 0) != 0)
        return -1;
    pthread_detach(t);
    return 0;
}
"""


def build_feeder(tree, count, first=0):
    """Compiles the feeder plugin into the tree's bin/; returns the path of
    its progress file, or None without a C compiler."""
    cc = harness.program("cc") or harness.program("gcc")
    if not cc:
        return None
    src, out = tree.file("feeder.c"), tree.file("feeder.out")
    with open(src, "w") as f:
        f.write(FEEDER_C)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", tree.file("bin/kvo_feeder.1.so"), src,
                    '-DFEED_OUT="%s"' % out,
                    '-DFEED_PLUGIN="%s"' % tree.file("bin/kvo_upload2mgr.2.so"),
                    "-DFEED_FIRST=%dL" % first, "-DFEED_COUNT=%dL" % count, "-lpthread", "-ldl"],
                   check=True, capture_output=True)
    return out


def fed(path):
    """(taken indexes in call order, finished) from the feeder's file."""
    try:
        with open(path) as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return [], False
    if "error" in lines:
        raise AssertionError("the feeder could not bind _upload2mgr")
    taken = []
    for l in lines[:-1]:  # the last piece may be a line still being written
        parts = l.split()
        if len(parts) == 2:
            assert parts[1] == "0", "_upload2mgr returned %s for %s" % (parts[1], parts[0])
            taken.append(int(parts[0]))
    return taken, "done" in lines


def status(tree):
    return harness.upload_status(tree)


def whole_seqs(test, lines):
    """The seq of every received envelope; each one must be whole: valid
    JSON whose "message" parses to its own index."""
    out = []
    for line in lines:
        env = json.loads(line)
        seq = int(env["seq"])
        test.assertEqual(json.loads(env["message"]), {"i": seq}, line)
        test.assertEqual(env["pad"], "0" * 200, line)
        out.append(seq)
    return out


class Delivery(unittest.TestCase):
    def setUp(self):
        self.recv = Receiver()
        self.addCleanup(self.recv.close)
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        self.tree.set_ini("upload.ini", "server", "url", self.recv.url("/events"))
        self.tree.set_ini("upload.ini", "server", "ca_file", self.recv.ca)
        self.tree.set_ini("upload.ini", "spool", "retry_first_ms", "50")
        self.tree.set_ini("upload.ini", "spool", "retry_max_ms", "400")
        self.tree.set_ini("upload.ini", "spool", "batch_max", str(BATCH_MAX))

    def feeder(self, count):
        out = build_feeder(self.tree, count)
        if out is None:
            self.skipTest("no C compiler to build the feeder plugin")
        self.tree.set_ini("agent.ini", "agent", "plugins", "kvo_upload2mgr.2.so, kvo_feeder.1.so")
        return out

    def test_detection_envelope_and_dump_reach_the_server(self):
        children = []
        self.addCleanup(lambda: [(p.kill(), p.wait(), p.stdout.close()) for p in children])
        self.tree.set_ini("upload.ini", "server", "file_url", self.recv.url("/files"))
        self.tree.set_ini("upload.ini", "host", "uuid", HOST_UUID)
        self.tree.set_ini("host_state.ini", "host", "host_uuid", HOST_UUID)
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")  # the age lines
        self.tree.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        self.tree.set_ini("mem_trojans_conf.ini", "config", "scan_interval_time", "0")
        # Every program but this Python is white-listed, so the walk (which
        # takes only this test's processes) scans the planted child.
        self.tree.set_ini("mem_scan.ini", "process_path", "sum", "1")
        self.tree.set_ini("mem_scan.ini", "process_path", "process_path0",
                          "^(?!%s$)" % det.PYTHON.replace(".", "\\."))
        script = self.tree.file("planted.py")
        with open(script, "w") as f:
            f.write(det.PLANTED)
        child = subprocess.Popen([det.PYTHON, script, *det.PIECES], stdout=subprocess.PIPE,
                                 text=True)
        children.append(child)
        self.assertEqual(child.stdout.readline().strip(), "ready")
        agent = self.tree.start_agent()
        self.assertTrue(self.tree.wait_old_enough([child.pid]))

        def detection():
            for line in self.recv.lines("/events"):
                env = json.loads(line, object_pairs_hook=lambda kv: kv)
                ev = dict(env)
                msg = json.loads(ev["message"], object_pairs_hook=lambda kv: kv)
                m = dict(msg)
                if m.get("event_id") == "MEM_DETECTION" and m.get("process_id") == child.pid:
                    return env, msg
            return None

        found = harness.wait_until(detection, timeout=harness.DEADLINE_S * 3)
        self.assertTrue(found, "no detection envelope reached the server")
        env_pairs, ev_pairs = found
        env, ev = dict(env_pairs), dict(ev_pairs)
        # Key order as sent, duplicates included (pairs, not a dict).
        self.assertEqual([k for k, _ in env_pairs], harness.ENVELOPE_KEYS)
        self.assertEqual(env["host_uuid"], HOST_UUID)
        self.assertEqual(env["app_name"], "zuld-windows")
        keys = harness.DETECTION_KEYS
        got = [k for k, _ in ev_pairs]
        self.assertEqual([k for k in got if k not in ("proc_trees", "rules")], keys)
        self.assertEqual(got[-1], "rules")
        self.assertEqual(len(got), len(set(got)), got)
        self.assertEqual(ev["process_path"], det.PYTHON)
        self.assertEqual(ev["dump_path"],
                         os.path.realpath(self.tree.file("var/mem_block")) + "/")
        rules = [dict(r) for r in ev["rules"] if dict(r)["rule_id"] == det.TEST_RULE]
        self.assertEqual(len(rules), 1, ev["rules"])
        md5 = rules[0]["mem_block_md5"]
        dump = os.path.join(ev["dump_path"], md5)
        with open(dump, "rb") as f:
            data = f.read()
        self.assertEqual(hashlib.md5(data).hexdigest(), md5, "the dump's name is its MD5")
        self.assertIn("".join(det.PIECES).encode(), data)

        # The dump at file_url: one multipart post per file, "message" then
        # "file" with exactly the dump's bytes.
        def dump_post():
            for ct, parts in self.recv.parts("/files"):
                if "message" in parts and json.loads(parts["message"][2]).get("md5") == md5:
                    return ct, parts
            return None

        post = harness.wait_until(dump_post)
        self.assertTrue(post, "the dump did not reach file_url")
        ct, parts = post
        self.assertTrue(ct.startswith("multipart/form-data; boundary="), ct)
        self.assertEqual(list(parts), ["message", "file"])
        msg_type, _, msg_bytes = parts["message"]
        self.assertEqual(msg_type, "application/json")
        pairs = json.loads(msg_bytes, object_pairs_hook=lambda kv: kv)
        self.assertEqual(pairs, [("md5", md5), ("rule_id", det.TEST_RULE),
                                 ("host_uuid", HOST_UUID)])
        _, filename, file_bytes = parts["file"]
        self.assertEqual(filename, md5)
        self.assertEqual(file_bytes, data)
        self.assertEqual(hashlib.md5(file_bytes).hexdigest(), md5)
        self.assertTrue(all(c == "application/x-ndjson" for p, c, _ in self.recv.bodies
                            if p == "/events"))

        # Scanned again, the block is dumped and handed off again, but its
        # content was delivered: it is not posted a second time. (Skipped at
        # the hand-off, logged by the scanner's thread, or by the sender if
        # the hand-off came before the delivery was recorded.)
        done = self.tree.ctl("scan-pid", str(child.pid))
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)  # matched
        skipped = "md5 %s already sent; skipped" % md5
        self.assertTrue(harness.wait_until(
            lambda: any(skipped in l for c in ("mem_scan", "file_upload")
                        for l in self.tree.log_lines(c))))
        posts = [1 for _, parts in self.recv.parts("/files")
                 if "message" in parts and json.loads(parts["message"][2]).get("md5") == md5]
        self.assertEqual(len(posts), 1)
        self.assertEqual(agent.stop(), 0)

    def test_server_refusing_connections_then_listening_gets_every_envelope_in_order(self):
        out = self.feeder(300)
        self.recv.down()  # nothing listens on the port: connect is refused
        # The port stays this test's while nothing listens on it: a socket
        # bound to it that never listens (both with SO_REUSEADDR) keeps any
        # other process's connect or bind from taking it, so the receiver
        # can listen there again.
        hold = socket.socket()
        self.addCleanup(hold.close)
        hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        hold.bind(("127.0.0.1", self.recv.port))
        agent = self.tree.start_agent()
        self.assertTrue(harness.wait_until(lambda: fed(out)[1], timeout=harness.DEADLINE_S * 2),
                        "the feeder did not finish")
        self.assertEqual(fed(out)[0], list(range(300)))
        # The status rewritten at a failed attempt after the last envelope
        # was spooled: failures counted while the feeder still ran come with
        # a smaller queue.
        self.assertTrue(harness.wait_until(
            lambda: status(self.tree).get("failures", 0) >= 3 and status(self.tree).get("queued") == 300),
            status(self.tree))
        st = status(self.tree)
        self.assertIn("curl:", st["last_error"])
        self.assertEqual(st["queued"], 300)
        self.assertEqual(st.get("sent", 0), 0)
        self.assertGreater(st["next_retry_ms"], 0)
        # An outage of several back-off rounds.
        self.assertTrue(harness.wait_until(
            lambda: status(self.tree).get("failures", 0) >= st["failures"] + 3))
        self.recv.up()
        hold.close()
        self.assertTrue(harness.wait_until(lambda: status(self.tree).get("queued") == 0,
                                           timeout=harness.DEADLINE_S * 2), status(self.tree))
        # Nothing reached a server while it was down, so no acknowledgement
        # was lost: each envelope exactly once, in spool order.
        self.assertEqual(whole_seqs(self, self.recv.lines("/events")), list(range(300)))
        self.assertEqual(status(self.tree)["sent"], 300)
        self.assertEqual(agent.stop(), 0)

    def test_kill_9_while_spooling_loses_nothing_taken_and_tears_nothing(self):
        total = 20000
        out = self.feeder(total)
        agent = self.tree.start_agent()
        # Kill once the feeder is well under way and the sender has delivered
        # some batches, so the kill lands amid appends and deliveries.
        self.assertTrue(harness.wait_until(
            lambda: len(fed(out)[0]) >= 400 and len(self.recv.lines("/events")) >= 100))
        agent.proc.kill()
        agent.proc.wait()
        taken, finished = fed(out)
        self.assertFalse(finished, "the feeder ended before the kill; raise the count")
        self.assertEqual(taken, list(range(len(taken))))
        before = len(self.recv.lines("/events"))

        self.tree.set_ini("agent.ini", "agent", "plugins", "kvo_upload2mgr.2.so")
        agent = self.tree.start_agent()
        last = taken[-1]
        self.assertTrue(harness.wait_until(lambda: status(self.tree).get("queued") == 0
                                           and status(self.tree).get("sent", 0) > 0))
        self.assertEqual(agent.stop(), 0)

        got = whole_seqs(self, self.recv.lines("/events"))
        firsts = list(dict.fromkeys(got))
        # Every envelope _upload2mgr took; the one whose call the kill cut
        # may be there too (whole) or not.
        self.assertIn(firsts, (list(range(last + 1)), list(range(last + 2))))
        # Repeats: only the batch whose acknowledgement the kill lost, sent
        # again from the spool's head after the restart, so the stream is one
        # run from 0, then one run starting at most a batch back.
        breaks = [j for j in range(1, len(got)) if got[j] != got[j - 1] + 1]
        self.assertLessEqual(len(breaks), 1, breaks)
        if breaks:
            j = breaks[0]
            self.assertLess(got[j], got[j - 1] + 1)
            self.assertLessEqual(got[j - 1] + 1 - got[j], BATCH_MAX)
        sys.stderr.write("kill -9: %d taken, %d received before the kill, %d repeated\n"
                         % (len(taken), before, len(got) - len(firsts)))


if __name__ == "__main__":
    unittest.main()
