"""The upload spool on a full disk, end to end: var/upload is a small tmpfs
that is filled while the agent runs. Envelopes the spool cannot store are
refused (_upload2mgr returns non-zero), counted in status.json and shown by
`kvo-ctl status` with the errno text and its time; the refusals are logged
once for the outage and the recovery once; after space returns, new
envelopes are taken and delivered, and every envelope taken before reaches
the server, in order.

The agent is fed by a small plugin (built here with the system's C compiler
and listed in agent.ini after the upload plugin) whose thread waits for
request files (<tree>/feed.req.N: "first count last"), calls _upload2mgr for
each envelope of the request and appends "<index> <result>" to
<tree>/feed.out, then "done N"."""

import json
import os
import subprocess
import unittest

import harness
from https_receiver import Receiver

FEEDER_C = r"""
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

typedef int (*upload_fn)(int, const char *, unsigned, int);

static void say(int fd, const char *line, int n)
{
    if (write(fd, line, (size_t)n) < 0) {
    }
}

static void *feed(void *arg)
{
    (void)arg;
    int fd = open(FEED_DIR "/feed.out", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    void *m = dlopen(FEED_PLUGIN, RTLD_NOW);
    upload_fn up = m ? (upload_fn)dlsym(m, "_upload2mgr") : 0;
    if (fd < 0 || !up) {
        if (fd >= 0)
            say(fd, "error\n", 6);
        return 0;
    }
    for (int req = 1;; req++) {
        char path[4096];
        snprintf(path, sizeof path, FEED_DIR "/feed.req.%d", req);
        FILE *f;
        while (!(f = fopen(path, "r")))
            usleep(20000);
        long first = 0, count = 0, last = 0;
        int got = fscanf(f, "%ld %ld %ld", &first, &count, &last);
        fclose(f);
        if (got != 3)
            last = 1;
        for (long i = first; i < first + count; i++) {
            char text[512], line[64];
            int n = snprintf(text, sizeof text,
                             "{\"seq\":\"%ld\",\"pad\":\"%0200d\",\"message\":\"{\\\"i\\\":%ld}\"}",
                             i, 0, i);
            int rc = up(6, text, (unsigned)n, 1);
            say(fd, line, snprintf(line, sizeof line, "%ld %d\n", i, rc));
        }
        char line[32];
        say(fd, line, snprintf(line, sizeof line, "done %d\n", req));
        if (last)
            return 0;
    }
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

TMPFS_SIZE = "256k"
OUTAGE = "cannot store a record (No space left on device)"
RECOVERED = "spool events: storing records again"


def build_feeder(tree):
    cc = harness.program("cc") or harness.program("gcc")
    if not cc:
        raise AssertionError("no C compiler to build the feeder plugin (build-essential)")
    src = tree.file("feeder.c")
    with open(src, "w") as f:
        f.write(FEEDER_C)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", tree.file("bin/kvo_feeder.1.so"), src,
                    '-DFEED_DIR="%s"' % tree.path,
                    '-DFEED_PLUGIN="%s"' % tree.file("bin/kvo_upload2mgr.2.so"),
                    "-lpthread", "-ldl"],
                   check=True, capture_output=True)


def logged(tree, agent, text):
    """How often text was logged, in every log of the tree and the agent's
    stderr (the feeder's thread, which stores the envelopes, has no log of
    its own)."""
    n = agent.stderr_text().count(text)
    for top, _, files in os.walk(tree.file("var/log")):
        for name in files:
            if name.endswith(".log"):
                with open(os.path.join(top, name), encoding="utf-8", errors="replace") as f:
                    n += f.read().count(text)
    return n


class SpoolOnAFullDisk(unittest.TestCase):
    def setUp(self):
        self.recv = Receiver()
        self.addCleanup(self.recv.close)
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        self.upload = self.tree.file("var/upload")
        harness.mount_tmpfs(self.upload, TMPFS_SIZE)
        # Runs before the tree's removal; the agent is stopped first.
        self.addCleanup(self.unmount)
        self.tree.set_ini("upload.ini", "server", "url", self.recv.url("/events"))
        self.tree.set_ini("upload.ini", "server", "ca_file", self.recv.ca)
        self.tree.set_ini("upload.ini", "spool", "retry_first_ms", "50")
        self.tree.set_ini("upload.ini", "spool", "retry_max_ms", "400")
        build_feeder(self.tree)
        self.tree.set_ini("agent.ini", "agent", "plugins",
                          "kvo_mem_scan.30.so, kvo_upload2mgr.2.so, kvo_feeder.1.so")
        self.requests = 0

    def unmount(self):
        for a in self.tree.agents:
            a.kill()
        harness.unmount(self.upload)

    def feed(self, first, count, last=False):
        """Asks the feeder for count envelopes from index first; returns
        their results {index: rc} once it has made them all."""
        self.requests += 1
        req = self.requests
        tmp = self.tree.file("feed.tmp")
        with open(tmp, "w") as f:
            f.write("%d %d %d\n" % (first, count, 1 if last else 0))
        os.rename(tmp, self.tree.file("feed.req.%d" % req))
        out = self.tree.file("feed.out")

        def lines():
            try:
                with open(out) as f:
                    return f.read().split("\n")
            except FileNotFoundError:
                return []

        self.assertTrue(harness.wait_until(lambda: "done %d" % req in lines()),
                        "the feeder did not finish request %d: %s" % (req, lines()[-5:]))
        self.assertNotIn("error", lines(), "the feeder could not bind _upload2mgr")
        results = {}
        for l in lines():
            parts = l.split()
            if len(parts) == 2 and parts[0] != "done" and first <= int(parts[0]) < first + count:
                results[int(parts[0])] = int(parts[1])
        self.assertEqual(sorted(results), list(range(first, first + count)))
        return results

    def received(self):
        return [int(json.loads(l)["seq"]) for l in self.recv.lines()]

    def test_refused_envelopes_are_counted_shown_and_delivery_resumes_once_space_returns(self):
        agent = self.tree.start_scanning_agent()
        taken = []

        # Space: every envelope is taken and delivered.
        got = self.feed(0, 5)
        self.assertEqual(set(got.values()), {0}, got)
        taken += sorted(got)
        self.assertTrue(harness.wait_until(lambda: self.received() == taken), self.received())

        # Full: the spool refuses what it cannot store (a few may still fit
        # in the last page of its segment), says so, and counts each.
        filler = harness.fill_filesystem(self.upload)
        got = self.feed(100, 40)
        refused = [i for i, rc in got.items() if rc != 0]
        self.assertTrue(refused, "nothing was refused on a full disk: %s" % got)
        self.assertTrue(all(rc in (0, -1) for rc in got.values()), got)
        taken += sorted(i for i, rc in got.items() if rc == 0)
        st = {}

        def counted():
            st.update(harness.upload_status(self.tree))
            return st.get("write_failures") == len(refused)

        self.assertTrue(harness.wait_until(counted), st)
        self.assertEqual(st["last_write_error"], "No space left on device")
        self.assertGreater(st["last_write_error_ms"], 0)
        shown = self.tree.ctl("status")
        self.assertIn("spool write failures %d (last \"No space left on device\" at " % len(refused),
                      shown.stdout, shown.stdout + shown.stderr)
        self.assertEqual(logged(self.tree, agent, OUTAGE), 1, "logged once for the outage")
        self.assertEqual(logged(self.tree, agent, RECOVERED), 0)

        # Space returns: new envelopes are taken, the recovery is logged
        # once, and everything taken reaches the server in order.
        os.remove(filler)
        got = self.feed(200, 5, last=True)
        self.assertEqual(set(got.values()), {0}, got)
        taken += sorted(got)
        self.assertTrue(harness.wait_until(lambda: self.received() == taken),
                        "received %s, taken %s" % (self.received(), taken))
        self.assertTrue(harness.wait_until(
            lambda: harness.upload_status(self.tree).get("sent") == len(taken)),
            harness.upload_status(self.tree))
        st = harness.upload_status(self.tree)
        self.assertEqual(st["write_failures"], len(refused), "refusals are not counted again")
        self.assertEqual(st["queued"], 0)
        self.assertEqual(logged(self.tree, agent, RECOVERED), 1)
        self.assertEqual(logged(self.tree, agent, OUTAGE), 1)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
