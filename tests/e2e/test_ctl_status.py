"""kvo-ctl status on a running agent with the real engine: after a walk that
finds a planted process, the words, --json, the Prometheus text file and the
agent's stderr all give the walk, the detection and the rules; with scanning
switched off the agent still answers with the last figures, and switched on
again the counters since the agent started go on from where they were. A
link or FIFO planted at the metrics file is refused, and the status says
so."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import harness

PYTHON = os.path.realpath(sys.executable)
METRIC_LINE = re.compile(r'^([a-z_]+)(\{[a-z_]+="[^"]*"\})? (-?[0-9.e+]+)$')


def read(path):
    with open(path) as f:
        return f.read()


def parse_metrics(text):
    """{name or name{label}: value}; fails on a sample whose metric has no
    HELP and TYPE before it, or on a line of no known form."""
    typed, samples = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            continue
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            typed[name] = kind
            continue
        m = METRIC_LINE.match(line)
        if not m:
            raise AssertionError("not a metrics line: %r" % line)
        if m.group(1) not in typed:
            raise AssertionError("no TYPE before %r" % line)
        if typed[m.group(1)] == "counter" and not m.group(1).endswith("_total"):
            raise AssertionError("counter without _total: %r" % line)
        samples[m.group(1) + (m.group(2) or "")] = float(m.group(3))
    return samples


class CtlStatus(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.tree.cleanup)
        self.children = harness.Children()
        self.addCleanup(self.children.stop)
        self.tree.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        # Every program but this Python is white-listed, so the walk (which
        # takes only this test's processes) scans the planted child alone.
        self.tree.set_ini("mem_scan.ini", "process_path", "sum", "1")
        self.tree.set_ini("mem_scan.ini", "process_path", "process_path0",
                          "^(?!%s$)" % PYTHON.replace(".", "\\."))

    def plant(self):
        """A process that holds the test string."""
        return self.children.start([PYTHON, "-c", harness.PLANTED, *harness.TEST_PIECES])

    def status_json(self):
        done = self.tree.ctl("status", "--json")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return json.loads(done.stdout)

    def walk_until_detected(self):
        """Walks again (scan-all) until a walk has reported the planted
        process: the first walk may find it younger than process_live_time."""
        def detected():
            st = self.status_json()["scanner"]
            if st.get("lifetime", {}).get("detected", 0) >= 1 and "walk_under_way" not in st:
                return st
            if "walk_under_way" not in st:
                self.tree.ctl("scan-all")
            return None
        st = harness.wait_until(detected, timeout=harness.DEADLINE_S * 2)
        self.assertTrue(st, self.tree.ctl("status").stdout)
        return st

    def test_a_walk_with_a_detection_is_shown_in_words_json_metrics_and_stderr(self):
        planted = self.plant()
        agent = self.tree.start_scanning_agent()
        st = self.walk_until_detected()

        # The agent's stderr (the journal) has the detection and the walk.
        detection = "detection: pid %d path %s rules %s:" % (planted.pid, PYTHON, harness.TEST_RULE)
        self.assertTrue(agent.wait_for_stderr(detection), agent.stderr_text())
        self.assertTrue(agent.wait_for_stderr("walk done in "), agent.stderr_text())
        summary = [l for l in agent.stderr_text().splitlines() if " walk done in " in l]
        self.assertRegex(summary[-1], r" I mem_scan:\d+ walk done in \d+ ms: listed \d+, skipped \d+ "
                         r"\(no record \d+, no command line \d+, white list \d+, too young \d+, "
                         r"not executable \d+, in scan cache \d+\), queued \d+, scanned \d+, "
                         r"failed \d+, detected \d+, suppressed \d+; windows \d+, to libyara \d+ "
                         r"\(\d+ with only the ungated rules\); next walk in \d+ s$")
        # ... and so has the log, at the default level.
        self.assertTrue(harness.wait_until(
            lambda: any(detection in l for l in self.tree.log_lines())))

        with open(self.tree.file("config/mmdt.db"), "rb") as f:
            rules_md5 = hashlib.md5(f.read()).hexdigest()
        words = self.tree.ctl("status")
        self.assertEqual(words.returncode, 0, words.stderr)
        text = words.stdout
        self.assertTrue(text.startswith("kvo-agent: running, pid %d, up " % agent.proc.pid), text)
        self.assertIn("\nscanning: on\n", text)
        self.assertRegex(text, r"\nlast walk: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d, took [0-9.]+ s: "
                               r"listed \d+, skipped \d+ \(no record \d+, ")
        self.assertRegex(text, r"\nnext walk: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(in ")
        self.assertIn(", rules %s:10, reported\n" % harness.TEST_RULE, text)
        self.assertIn("last detection: ", text)
        self.assertIn(", pid %d %s, rules " % (planted.pid, PYTHON), text)
        self.assertRegex(text, r"\nrules: \d+ in force, md5 %s, loaded " % rules_md5)
        self.assertIn("\nupload events (kvo_upload2mgr.2.so): sink file, ", text)
        self.assertIn("  scanner: %s/var/log/agent/mem_scan/mem_scan.log\n" % self.tree.path, text)
        # The protocol's blocks stay, after the words.
        self.assertIn("\nscanner's status output:\nrecv_succ\nmem_scan:memory trojans\nscan_sum: [",
                      text)

        js = self.status_json()
        self.assertEqual(js["agent"]["pid"], agent.proc.pid)
        self.assertGreaterEqual(js["agent"]["uptime_s"], 0)
        self.assertEqual((js["scanning"]["on"], js["figures_from"]), (True, "scanner"))
        sc = js["scanner"]
        self.assertEqual(sc["rules"]["md5"], rules_md5)
        self.assertGreater(sc["rules"]["count"], 0)
        self.assertEqual((sc["last_detection"]["pid"], sc["last_detection"]["path"]),
                         (planted.pid, PYTHON))
        self.assertTrue(sc["last_detection"]["rules"].startswith(harness.TEST_RULE + ":"))
        self.assertGreaterEqual(sc["lifetime"]["detected"], 1)
        self.assertGreaterEqual(sc["lifetime"]["walks"], 1)
        self.assertEqual(sorted(sc["last_walk"]["counts"]["skipped"]),
                         sorted(["no_record", "no_cmdline", "white_list", "too_young",
                                 "not_executable", "scan_cache"]))
        self.assertGreater(sc["next_walk_due"], sc["last_walk"]["ended"])
        self.assertEqual(js["delivery"]["events"]["sink"], "file")

        # Scanned again within filter_interval_time: a match held back,
        # counted as suppressed and named as such.
        again = self.tree.ctl("scan-pid", str(planted.pid))
        self.assertEqual(again.returncode, 1, again.stdout + again.stderr)
        self.assertTrue(agent.wait_for_stderr(
            detection + "10: not reported again (reported within filter_interval_time)"),
            agent.stderr_text())
        sc = self.status_json()["scanner"]
        self.assertEqual(sc["lifetime"]["suppressed"], 1)
        self.assertFalse(sc["last_detection"]["reported"])

        prom = self.tree.file("var/metrics/kvo_mem_scan.prom")
        metrics = parse_metrics(read(prom))
        self.assertEqual(metrics["kvo_mem_scan_up"], 1)
        # Prometheus' own linter, where the host has it.
        if shutil.which("promtool"):
            with open(prom) as f:
                lint = subprocess.run(["promtool", "check", "metrics"], stdin=f,
                                      capture_output=True, text=True)
            self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""))
        self.assertGreaterEqual(metrics["kvo_mem_scan_detections_total"], 1)
        self.assertEqual(metrics["kvo_mem_scan_rules_loaded"], sc["rules"]["count"])
        self.assertIn('kvo_mem_scan_processes_skipped_total{reason="white_list"}', metrics)
        self.assertEqual(agent.stop(), 0)

    def test_status_answers_while_scanning_is_off_and_keeps_counters_across_off_and_on(self):
        self.plant()
        agent = self.tree.start_scanning_agent()
        before = self.walk_until_detected()["lifetime"]

        self.assertEqual(self.tree.ctl("switch", "mem_scan", "off").returncode, 0)
        self.assertTrue(self.tree.wait_for_log(harness.EXITED))
        off = harness.wait_until(lambda: (lambda j: j if not j["scanning"]["on"] else None)(
            self.status_json()))
        self.assertTrue(off)
        self.assertIn("switched off in %s/config/module_switch.ini" % self.tree.path,
                      off["scanning"]["why"])
        self.assertEqual((off["agent"]["running"], off["figures_from"]), (True, "state_file"))
        self.assertFalse(off["scanner"]["running"])
        self.assertEqual(off["scanner"]["lifetime"]["detected"], before["detected"])
        words = self.tree.ctl("status")
        self.assertEqual(words.returncode, 0, words.stderr)
        self.assertIn("\nnext walk: none while scanning is off\n", words.stdout)
        self.assertNotIn("recv_succ", words.stdout)
        metrics = parse_metrics(read(self.tree.file("var/metrics/kvo_mem_scan.prom")))
        self.assertEqual(metrics["kvo_mem_scan_up"], 0)

        self.assertEqual(self.tree.ctl("switch", "mem_scan", "on").returncode, 0)
        self.assertTrue(self.tree.wait_for_log(harness.STARTED, count=2))
        on = harness.wait_until(lambda: (lambda j: j if j["scanning"]["on"] else None)(
            self.status_json()))
        self.assertTrue(on)
        sc = on["scanner"]
        self.assertEqual(sc["starts"], 2)
        # The counters of this start begin again; those since the agent
        # started do not.
        self.assertGreaterEqual(sc["lifetime"]["scanned"], before["scanned"])
        self.assertGreaterEqual(sc["lifetime"]["detected"], before["detected"])
        self.assertGreaterEqual(sc["lifetime"]["walks"], before["walks"])
        self.assertLessEqual(sc["this_start"][0]["scan_sum"],
                             sc["lifetime"]["scanned"] - before["scanned"])

        # With the agent stopped: exit 3, and the last figures still shown.
        self.assertEqual(agent.stop(), 0)
        down = self.tree.ctl("status")
        self.assertEqual(down.returncode, 3, down.stdout + down.stderr)
        self.assertTrue(down.stdout.startswith("kvo-agent: not running\n"), down.stdout)
        self.assertIn("\nscanning: off: kvo-agent is not running\n", down.stdout)
        self.assertRegex(down.stdout, r"\nsince the agent started: walks \d+, ")

    def test_a_link_or_fifo_at_the_metrics_file_is_refused_and_a_directory_gets_the_file(self):
        victim = self.tree.file("victim.txt")
        with open(victim, "w") as f:
            f.write("keep me\n")
        planted = {
            "link": lambda p: os.symlink(victim, p),
            "fifo": lambda p: os.mkfifo(p),
        }
        for kind, make in planted.items():
            with self.subTest(kind=kind):
                target = self.tree.file("metrics-%s.prom" % kind)
                make(target)
                self.tree.set_ini("mem_scan.ini", "config", "metrics_file", target)
                agent = self.tree.start_scanning_agent()
                self.assertTrue(agent.wait_for_stderr("metrics file %s not written: refused: it is "
                                                      % target), agent.stderr_text())
                st = self.status_json()["scanner"]
                self.assertEqual(st["metrics_file"], target)
                self.assertIn("refused", st["metrics_error"])
                self.assertIn("(not written: refused: it is ", self.tree.ctl("status").stdout)
                self.assertEqual(agent.stop(), 0)
                self.assertEqual(read(victim), "keep me\n")
                self.assertTrue(os.path.islink(target) if kind == "link" else
                                os.path.exists(target) and not os.path.isfile(target))

        # A directory, as the textfile collector's: the file goes inside.
        collector = self.tree.file("node-exporter")
        os.mkdir(collector)
        self.tree.set_ini("mem_scan.ini", "config", "metrics_file", collector)
        agent = self.tree.start_scanning_agent()
        prom = os.path.join(collector, "kvo_mem_scan.prom")
        self.assertTrue(harness.wait_until(lambda: os.path.isfile(prom)))
        self.assertEqual(os.stat(prom).st_mode & 0o777, 0o644)
        self.assertEqual(parse_metrics(read(prom))["kvo_mem_scan_up"], 1)
        # Only the file itself: no temporary left beside it.
        self.assertTrue(harness.wait_until(lambda: os.listdir(collector) == ["kvo_mem_scan.prom"]),
                        os.listdir(collector))
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
