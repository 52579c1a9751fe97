"""The agent's own walk finds Java memory shells in live JVMs: the stand-in
servers of tests/e2e/jvm with Spring components defined from bytes at run time
(the bytes dropped and collected), scanned by the memory scanner inside
kvo-agent with the installed rules, as kvo-scan finds them in
test_rules_jvm.py. A JVM into which nothing was injected is scanned and
reports nothing."""

import os
import re
import shutil
import tempfile
import unittest

import harness
from test_rules_jvm import INJECTIONS, JAVA, JAR, JAVAC, JvmVictims, compile_jvm_tree

SCAN_START = re.compile(r"== start mem trojans scan, pid\[(\d+)\]")
SCAN_STOP = "== stop mem trojans scan"
MATCH = re.compile(r"== match rule: proc_guid\[\d+\], rule_id\[([^\]]*)\]")


def matches_by_pid(lines):
    """pid -> rule ids matched in its scans; pids whose scan ended."""
    found, done, current = {}, set(), None
    for line in lines:
        m = SCAN_START.search(line)
        if m:
            current = int(m.group(1))
            found.setdefault(current, set())
            continue
        m = MATCH.search(line)
        if m and current is not None:
            found[current].add(m.group(1))
        elif SCAN_STOP in line and current is not None:
            done.add(current)
    return found, done


@unittest.skipUnless(JAVA and JAVAC and JAR, "no JDK (Debian package openjdk-17-jdk-headless)")
class AgentFindsJvmShells(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kvo-jvm-walk-")
        self.addCleanup(shutil.rmtree, self.work, True)
        srv, shells, _, _ = compile_jvm_tree(self.work)
        self.victims = JvmVictims(srv, shells)
        self.addCleanup(self.victims.stop)
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")
        self.tree.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        self.tree.set_ini("mem_trojans_conf.ini", "config", "scan_interval_time", "0")
        # Only the JVM is walked into: every other program is white-listed.
        java = os.path.realpath(JAVA)
        self.tree.set_ini("mem_scan.ini", "process_path", "sum", "1")
        self.tree.set_ini("mem_scan.ini", "process_path", "process_path0",
                          "^(?!%s$)" % re.escape(java))

    def test_walk_finds_every_injected_component_and_nothing_in_a_clean_jvm(self):
        started = [(self.victims.start(name), rule) for name, rule in INJECTIONS]
        clean = self.victims.start("none")
        for p, _ in started:
            self.victims.wait_line(p, "ready")
        self.victims.wait_line(clean, "ready")
        agent = self.tree.start_scanning_agent()
        pids = {p.pid for p, _ in started} | {clean.pid}
        self.assertTrue(self.tree.wait_old_enough(pids))
        self.assertTrue(harness.wait_until(
            lambda: pids <= matches_by_pid(self.tree.log_lines())[1], timeout=240),
            "not every JVM was scanned by the walk")
        found, _ = matches_by_pid(self.tree.log_lines())
        for p, rule in started:
            with self.subTest(rule=rule):
                self.assertIn(rule, found[p.pid])
        self.assertEqual(found[clean.pid], set())
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
