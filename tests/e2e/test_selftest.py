"""kvo-ctl selftest against a real agent on an installed tree: it passes
with the default file sink, with HTTPS delivery (the event reaching the
receiver and the local history alike, or without the history) and with
Kafka delivery, and fails with exit status 1 and a
message that says what and where when the agent is not running, when
scanning is switched off, and when the event is never delivered, never
leaving its test process behind."""

import json
import os
import re
import stat
import unittest

import harness
from https_receiver import Receiver
from test_kafka import MOCK, TOPIC, MockCluster

STEP = re.compile(r"^\[\d\d:\d\d:\d\d\.\d\d\d\] (.*): (PASS|FAIL)(: .*)?$")
HOLDER = re.compile(r"test process pid (\d+) holds the test string")


def steps(stdout):
    """(text, verdict) of every step line, in order."""
    out = []
    for line in stdout.splitlines():
        m = STEP.match(line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


def holder_pid(stdout):
    m = HOLDER.search(stdout)
    return int(m.group(1)) if m else None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def events_for(lines, pid):
    """The envelopes among JSON lines whose event names pid and the test rule."""
    out = []
    for line in lines:
        env = json.loads(line)
        msg = json.loads(env["message"])
        if msg.get("process_id") == pid and any(r.get("rule_id") == harness.TEST_RULE
                                                for r in msg.get("rules", [])):
            out.append(env)
    return out


def file_lines(path):
    try:
        with open(path) as f:
            return [l for l in f.read().splitlines() if l]
    except FileNotFoundError:
        return []


class Selftest(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)

    def selftest(self, wait_s=harness.DEADLINE_S):
        return self.tree.ctl("--timeout", str(int(harness.DEADLINE_S)), "selftest", "--wait",
                             str(int(wait_s)), timeout=harness.DEADLINE_S * 4)

    def assert_passed(self, done):
        out = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, out)
        self.assertRegex(done.stdout, r"\nselftest: PASS \(\d+ steps in [\d.]+ s\)\n$", out)
        verdicts = steps(done.stdout)
        self.assertGreaterEqual(len(verdicts), 7, out)
        self.assertEqual({v for _, v in verdicts}, {"PASS"}, out)
        pid = holder_pid(done.stdout)
        self.assertIsNotNone(pid, out)
        self.assertFalse(alive(pid), "the test process is left running")
        return pid

    def test_passes_with_the_default_file_sink(self):
        agent = self.tree.start_scanning_agent()
        done = self.selftest()
        pid = self.assert_passed(done)
        texts = [t for t, _ in steps(done.stdout)]
        self.assertIn("events go to the file sink (var/upload/events.jsonl)", texts)
        delivered = events_for(file_lines(self.tree.file("var/upload/events.jsonl")), pid)
        self.assertEqual(len(delivered), 1, done.stdout)
        md5 = [r["mem_block_md5"] for r in json.loads(delivered[0]["message"])["rules"]
               if r["rule_id"] == harness.TEST_RULE][0]
        self.assertIn("dump %s: " % self.tree.file("var/mem_block/" + md5), done.stdout)
        # kvo-ctl's image holds the pieces only, never the rule's head
        # followed by the rest: the agent's walks never match kvo-ctl.
        head = (harness.TEST_PIECES[0] + harness.TEST_PIECES[1][:5]).encode()
        with open(self.tree.file("bin/kvo-ctl"), "rb") as f:
            self.assertNotIn(head, f.read())
        # A second run is a new process, so a new report: it passes again.
        again = self.selftest()
        self.assertNotEqual(self.assert_passed(again), pid)
        self.assertEqual(agent.stop(), 0)

    def test_passes_with_https_delivery_and_the_local_history(self):
        recv = Receiver()
        self.addCleanup(recv.close)
        self.tree.set_ini("upload.ini", "server", "url", recv.url("/events"))
        self.tree.set_ini("upload.ini", "server", "ca_file", recv.ca)
        agent = self.tree.start_scanning_agent()
        done = self.selftest()
        pid = self.assert_passed(done)
        texts = [t for t, _ in steps(done.stdout)]
        self.assertIn("events go to the https sink, a local copy in var/upload/events.jsonl",
                      texts)
        self.assertTrue(any(t.endswith("delivered by the https sink (in "
                                       "var/upload/events.jsonl)") for t in texts), texts)
        # The server got the very envelope the local copy holds.
        sent = events_for(recv.lines("/events"), pid)
        kept = events_for(file_lines(self.tree.file("var/upload/events.jsonl")), pid)
        self.assertEqual(len(sent), 1, recv.lines("/events"))
        self.assertEqual(kept, sent)
        status = harness.upload_status(self.tree)
        self.assertEqual((status.get("sink"), status.get("history")), ("https", "events.jsonl"))
        self.assertGreaterEqual(status.get("history_written", 0), 1, status)
        self.assertEqual(status.get("history_not_written"), 0, status)
        upload_dir = self.tree.file("var/upload")
        self.assertEqual(stat.S_IMODE(os.stat(upload_dir).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(upload_dir + "/events.jsonl").st_mode), 0o600)
        # kvo-ctl events shows the detection as delivered.
        shown = self.tree.ctl("events")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertRegex(shown.stdout, r"pid=%d .*%s:10 \(delivered\)" % (pid, harness.TEST_RULE))
        self.assertEqual(agent.stop(), 0)

    @unittest.skipUnless(os.path.exists(MOCK), "no Kafka mock host (librdkafka-dev)")
    def test_passes_with_kafka_delivery_and_the_local_history(self):
        cluster = MockCluster()
        self.addCleanup(cluster.stop)
        self.tree.set_ini("upload.ini", "kafka", "brokers", cluster.brokers)
        self.tree.set_ini("upload.ini", "kafka", "topic", TOPIC)
        agent = self.tree.start_scanning_agent()
        done = self.selftest()
        pid = self.assert_passed(done)
        self.assertIn("delivered by the kafka sink (in var/upload/events.jsonl): PASS",
                      done.stdout)
        on_topic = events_for([json.dumps(env) for _, env in cluster.messages()], pid)
        kept = events_for(file_lines(self.tree.file("var/upload/events.jsonl")), pid)
        self.assertEqual(len(on_topic), 1)
        self.assertEqual(kept, on_topic)
        self.assertEqual(agent.stop(), 0)

    def test_passes_with_https_delivery_and_no_local_history(self):
        recv = Receiver()
        self.addCleanup(recv.close)
        self.tree.set_ini("upload.ini", "server", "url", recv.url("/events"))
        self.tree.set_ini("upload.ini", "server", "ca_file", recv.ca)
        self.tree.set_ini("upload.ini", "history", "enabled", "0")
        agent = self.tree.start_scanning_agent()
        done = self.selftest()
        pid = self.assert_passed(done)
        # Seen leaving the spool, or taken by the server before it was read.
        self.assertRegex(done.stdout, r"\(left the spool\): PASS|before it could be read "
                                      r"\(no local copy: \[history\] enabled = 0\): PASS")
        self.assertEqual(len(events_for(recv.lines("/events"), pid)), 1)
        self.assertFalse(os.path.exists(self.tree.file("var/upload/events.jsonl")))
        self.assertEqual(harness.upload_status(self.tree).get("history"), "off")
        self.assertEqual(agent.stop(), 0)

    def test_fails_with_exit_1_and_says_what_and_where(self):
        for bad in (["--wait", "0"], ["--wait", "x"], ["--wait"], ["extra"]):
            with self.subTest(usage=bad):
                done = self.tree.ctl("selftest", *bad)
                self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
        recv = Receiver()
        self.addCleanup(recv.close)
        cases = [
            # (what, set up, the FAIL line's text, the look-at text)
            ("agent not running", None, "kvo-agent is not running on " + self.tree.path,
             "start it"),
            ("scanning switched off", "off",
             "memory scanning is switched off in " + self.tree.config("module_switch.ini"),
             "kvo-ctl switch mem_scan on"),
            ("event never delivered", "500",
             "still waits in the spool", "kvo-ctl status"),
        ]
        for what, setup, text, look in cases:
            with self.subTest(what):
                agent = None
                if setup == "off":
                    agent = self.tree.start_scanning_agent()
                    switched = self.tree.ctl("switch", "mem_scan", "off")
                    self.assertEqual(switched.returncode, 0, switched.stderr)
                    self.assertTrue(self.tree.wait_for_log(harness.EXITED))
                elif setup == "500":
                    recv.mode = "500"
                    self.tree.ctl("switch", "mem_scan", "on")
                    self.tree.set_ini("upload.ini", "server", "url", recv.url("/events"))
                    self.tree.set_ini("upload.ini", "server", "ca_file", recv.ca)
                    started = self.tree.log_count(harness.STARTED)
                    agent = self.tree.start_agent()
                    self.assertTrue(self.tree.wait_for_log(harness.STARTED, started + 1))
                # The delivery case waits out its wait for what never comes;
                # a short one keeps the test short (the scan before it has
                # the whole --timeout).
                done = self.selftest(wait_s=3 if setup == "500" else harness.DEADLINE_S)
                out = done.stdout + done.stderr
                self.assertEqual(done.returncode, 1, out)
                self.assertRegex(done.stdout, r"\nselftest: FAIL after \d+ step\(s\) passed\n$",
                                 out)
                failed = [t for t, v in steps(done.stdout) if v == "FAIL"]
                self.assertEqual(len(failed), 1, out)
                self.assertIn(text, done.stdout)
                self.assertRegex(done.stdout, r"\n    look at: .*%s" % re.escape(look))
                pid = holder_pid(done.stdout)
                if pid is not None:
                    self.assertFalse(alive(pid), "the test process is left running")
                if agent is not None:
                    self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
