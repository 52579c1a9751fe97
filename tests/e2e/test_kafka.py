"""Detections to a Kafka cluster from an installed tree: librdkafka's mock
cluster in a process of its own (tests/fakes/kvo_kafka_mock, reached over
TCP like a real cluster), the agent's walk finding the planted test string,
and the envelope read back from the topic, keyed by the host identifier;
then the agent killed with envelopes spooled and the brokers unreachable,
and every one of them delivered after the restart."""

import json
import os
import signal
import subprocess
import sys
import unittest

import harness
from test_upload import feed_for_agent, status

MOCK = os.path.join(harness.build_dir(), "tests", "fakes", "kvo_kafka_mock")
TOPIC = "kvo.events"
HOST_ID = "kafka-e2e-host-0001"
PIECES, PLANTED = harness.TEST_PIECES, harness.PLANTED
PYTHON = os.path.realpath(sys.executable)


class MockCluster:
    def __init__(self):
        self.proc = subprocess.Popen([MOCK, TOPIC], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.brokers = self.proc.stdout.readline().strip()

    def messages(self):
        """(key, envelope) of every message on the topic."""
        self.proc.stdin.write("dump\n")
        self.proc.stdin.flush()
        out = []
        for line in iter(self.proc.stdout.readline, ""):
            line = line.rstrip("\n")
            if line == "end":
                break
            _, _, key, value = line.split(" ", 3)
            out.append((key, json.loads(value)))
        return out

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


@unittest.skipUnless(os.path.exists(MOCK), "no Kafka mock host (librdkafka-dev)")
class KafkaDelivery(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        self.children = harness.Children()
        self.addCleanup(self.children.stop)
        self.tree.set_ini("host_state.ini", "host", "host_uuid", HOST_ID)
        self.tree.set_ini("upload.ini", "kafka", "topic", TOPIC)
        self.tree.set_ini("upload.ini", "kafka", "message_timeout_ms", "5000")
        self.tree.set_ini("upload.ini", "spool", "retry_max_ms", "1000")

    def test_walk_detection_reaches_the_topic_keyed_by_the_host(self):
        cluster = MockCluster()
        self.addCleanup(cluster.stop)
        self.tree.set_ini("upload.ini", "kafka", "brokers", cluster.brokers)
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")  # the age lines
        self.tree.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        self.tree.set_ini("mem_trojans_conf.ini", "config", "scan_interval_time", "0")
        self.tree.set_ini("mem_scan.ini", "process_path", "sum", "1")
        self.tree.set_ini("mem_scan.ini", "process_path", "process_path0",
                          "^(?!%s$)" % PYTHON.replace(".", "\\."))
        script = self.tree.file("planted.py")
        with open(script, "w") as f:
            f.write(PLANTED)
        child = subprocess.Popen([PYTHON, script, *PIECES], stdout=subprocess.PIPE, text=True)
        self.children.append(child)
        self.assertEqual(child.stdout.readline().strip(), "ready")
        agent = self.tree.start_agent()
        self.assertTrue(self.tree.wait_old_enough([child.pid]))

        def detection():
            for key, env in cluster.messages():
                event = json.loads(env["message"])
                if event.get("pid") == child.pid or str(child.pid) in env["message"]:
                    return key, env, event
            return None
        found = harness.wait_until(detection, timeout=180, poll=1.0)
        self.assertTrue(found, "no detection envelope reached the topic")
        key, env, event = found
        self.assertEqual(key, HOST_ID)
        self.assertEqual(env["host_uuid"], HOST_ID)
        self.assertIn("KVO-TEST-0001", env["message"])
        self.assertEqual(agent.stop(), 0)

    def test_kill_9_with_the_brokers_unreachable_loses_nothing(self):
        # Nothing listens at this address: the envelopes stay in the spool.
        self.tree.set_ini("upload.ini", "kafka", "brokers", "127.0.0.1:1")
        feed_for_agent(self.tree, 200)
        agent = self.tree.start_agent()
        self.assertTrue(harness.wait_until(lambda: (status(self.tree) or {}).get("failures", 0) > 0
                                           or (status(self.tree) or {}).get("queued") == 200))
        agent.send(signal.SIGKILL)
        agent.proc.wait()
        cluster = MockCluster()
        self.addCleanup(cluster.stop)
        self.tree.set_ini("upload.ini", "kafka", "brokers", cluster.brokers)
        agent = self.tree.start_agent()
        self.assertTrue(harness.wait_until(lambda: (status(self.tree) or {}).get("queued") == 0,
                                           timeout=120))
        got = sorted(int(env["seq"]) for _, env in cluster.messages())
        self.assertEqual(got, list(range(200)), "every spooled envelope delivered once")
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
