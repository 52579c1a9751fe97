"""Java memory shells as a live JVM holds them: Spring components defined
from class bytes at run time into stand-in servers (tests/e2e/jvm: the
server's class and interface names, org.springframework..., since a shell's
detection rests on the names its class holds), the bytes dropped and
collected, then kvo-scan with the installed rules on the JVM's pid. A JVM
into which nothing was injected matches no rule. Filters, servlets,
listeners, valves and agents have no byte rule (a clean Tomcat holds the
names they pass as live strings of its own): the JVM class inventory's tests
cover those shells."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

JVM_SOURCES = os.path.join(harness.HERE, "jvm")
JAVA, JAVAC, JAR = harness.program("java"), harness.program("javac"), harness.program("jar")

# Shell class (tests/e2e/jvm/shells) and the rule that must find it: the
# JVM class inventory's decision for a class without a class file that names
# Spring MVC's request mapping.
INJECTIONS = (
    ("ControllerShell", "KVO-JVM-0005"),
)


def java_files(top):
    out = []
    for d, _, names in os.walk(top):
        out += [os.path.join(d, n) for n in names if n.endswith(".java")]
    return sorted(out)


def compile_jvm_tree(out):
    """Compiles the stand-in server, the shells and the agent under out;
    returns (server classpath, shell class directory, agent classpath,
    agent jar)."""
    srv, shells, agent = (os.path.join(out, d) for d in ("srv", "shells", "agent"))
    for d in (srv, shells, agent):
        os.makedirs(d)
    run = lambda *cmd: subprocess.run(harness.java_cmd(cmd), check=True, capture_output=True, text=True)
    run(JAVAC, "-nowarn", "-d", srv, *java_files(os.path.join(JVM_SOURCES, "server")),
        os.path.join(JVM_SOURCES, "Victim.java"))
    run(JAVAC, "-nowarn", "-cp", srv, "-d", shells, *java_files(os.path.join(JVM_SOURCES, "shells")))
    run(JAVAC, "-nowarn", "-d", agent, *java_files(os.path.join(JVM_SOURCES, "agent")))
    jar = os.path.join(out, "agent.jar")
    run(JAR, "cfm", jar, os.path.join(JVM_SOURCES, "agent", "MANIFEST.MF"), "-C", agent, ".")
    return srv, shells, agent, jar


class JvmVictims:
    """Victim JVMs started on the compiled stand-in server."""

    def __init__(self, srv, shells):
        self.srv, self.shells, self.procs = srv, shells, []

    def start(self, *names):
        p = subprocess.Popen([JAVA, *harness.JVM_OPTIONS, "-Xmx128m", "-cp", self.srv, "Victim", self.shells, *names],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    @staticmethod
    def wait_line(p, text):
        line = p.stdout.readline().strip()
        if line != text:
            raise AssertionError("victim %d said %r, expected %r" % (p.pid, line, text))

    def stop(self):
        for p in self.procs:
            p.kill()
            p.wait()
            p.stdout.close()


def scan(tree, pid):
    """kvo-scan --json on pid with the tree's rules: (status, rule ids)."""
    return harness.scan_rule_ids(tree, pid)


@unittest.skipUnless(JAVA and JAVAC and JAR, "no JDK (Debian package openjdk-17-jdk-headless)")
class JvmShells(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = harness.Tree("rules_jvm")
        cls.work = tempfile.mkdtemp(prefix="kvo-jvm-")
        cls.srv, cls.shells, cls.agent, cls.jar = compile_jvm_tree(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.tree.cleanup()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.victims = JvmVictims(self.srv, self.shells)
        self.addCleanup(self.victims.stop)

    def test_components_injected_from_bytes_are_found_after_collection(self):
        started = [(self.victims.start(name), name, rule) for name, rule in INJECTIONS]
        for p, name, rule in started:
            self.victims.wait_line(p, "ready")
        for p, name, rule in started:
            with self.subTest(shell=name):
                status, ids, text = scan(self.tree, p.pid)
                self.assertEqual(status, 1, text)
                self.assertIn(rule, ids, text)

    def test_jvm_without_injection_matches_nothing(self):
        p = self.victims.start("none")
        self.victims.wait_line(p, "ready")
        status, ids, text = scan(self.tree, p.pid)
        self.assertEqual((status, ids), (0, set()), text)


if __name__ == "__main__":
    unittest.main()
