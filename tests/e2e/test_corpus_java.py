"""The agent's walk over real Java servers (java_servers.py): Debian's
Tomcat 10.1 with its examples and manager, and Debian's Jetty 9.4 serving
a Spring MVC 4.3 application, each run as a child of this test.

Clean, after traffic and a full GC, they give no event, and each JVM was
scanned. Memory shells injected as an attacker does, through a JSP that is
requested once and deleted (a filter, a servlet, a listener, a valve, a
filter defined from base64 class bytes, a valve from bytes that registers
itself; in Jetty a filter and a Spring interceptor), and a Java agent
attached at run time that rewrites Tomcat's filter chain: each answers its
own request, is reported by the walk with its rule and a dump that names
its class, and is reported again by a rescan after a full GC and 20,000
requests. One server per test, so each detection is of its own shell."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import java_servers as js

SCAN_START = re.compile(r"== start mem trojans scan, pid\[(\d+)\]")
SCAN_STOP = "== stop mem trojans scan"
REQUESTS = 20000
MISSING = js.missing()
# What the clean servers are asked: the examples' servlets and JSPs, the
# manager's text and status pages; the Spring controller (through the
# interceptor) and a JSP of the application.
TOMCAT_PAGES = ("/", "/examples/", "/examples/servlets/servlet/HelloWorldExample",
                "/examples/servlets/servlet/RequestInfoExample",
                "/examples/servlets/servlet/SessionExample",
                "/examples/jsp/jsp2/el/basic-arithmetic.jsp",
                "/examples/jsp/jsp2/simpletag/hello.jsp", "/examples/jsp/dates/date.jsp")
MANAGER_PAGES = ("/text/list", "/status", "/text/serverinfo")
JETTY_PAGES = ("/app/mvc/hello", "/app/mvc/hello?name=corpus", "/app/index.jsp")


JASPER = "org.apache.jasper.servlet.JasperLoader"


class Shell:
    """One injected shell: the server it goes into, its JSP, the request it
    answers (its parameter), its class (which the dump must name) and the
    class of the loader that defines it, the rule that must find it, and
    whether the JSP carries the class as bytes (compiled from
    java_corpus/tomcat/classes)."""

    def __init__(self, server, jsp, probe, param, cls, loader, rule, from_bytes=False):
        self.server, self.jsp, self.probe, self.param = server, jsp, probe, param
        self.cls, self.loader, self.rule, self.from_bytes = cls, loader, rule, from_bytes


SHELLS = {
    "filter": Shell("tomcat", "filter.jsp", "/", "kvo_filter", "org.apache.jsp.filter_jsp$CacheFilter",
                    JASPER, "KVO-JVM-0001"),
    "servlet": Shell("tomcat", "servlet.jsp", "/status-api", "kvo_servlet",
                     "org.apache.jsp.servlet_jsp$StatusServlet", JASPER, "KVO-JVM-0002"),
    "listener": Shell("tomcat", "listener.jsp", "/", "kvo_listener",
                      "org.apache.jsp.listener_jsp$AuditListener", JASPER, "KVO-JVM-0003"),
    "valve": Shell("tomcat", "valve.jsp", "/", "kvo_valve", "org.apache.jsp.valve_jsp$TraceValve",
                   JASPER, "KVO-JVM-0004"),
    # Defined into the application's own loader by reflection.
    "bytes_filter": Shell("tomcat", "bytes_filter.jsp", "/", "kvo_bytes_filter", "EncodingFilter",
                          "org.apache.catalina.loader.ParallelWebappClassLoader", "KVO-JVM-0001",
                          from_bytes=True),
    # Defined by a loader class the JSP declares.
    "bytes_valve": Shell("tomcat", "bytes_valve.jsp", "/", "kvo_bytes_valve", "AccessValve",
                         "org.apache.jsp.bytes_005fvalve_jsp$U", "KVO-JVM-0004", from_bytes=True),
    "jetty_filter": Shell("jetty", "filter.jsp", "/app/index.jsp", "kvo_filter",
                          "org.apache.jsp.filter_jsp$GzipFilter", JASPER, "KVO-JVM-0001"),
    "jetty_interceptor": Shell("jetty", "interceptor.jsp", "/app/mvc/hello", "kvo_interceptor",
                               "org.apache.jsp.interceptor_jsp$LocaleInterceptor", JASPER,
                               "KVO-JVM-0005"),
}
AGENT_RULE = "KVO-JVM-0006"
AGENT_CLASS = "org/apache/catalina/core/ApplicationFilterChain"


def scanned(lines):
    """pids whose scan started and stopped."""
    done, current = set(), None
    for line in lines:
        m = SCAN_START.search(line)
        if m:
            current = int(m.group(1))
        elif SCAN_STOP in line and current is not None:
            done.add(current)
            current = None
    return done


@unittest.skipIf(MISSING, "not installed (scripts/setup-deps.sh installs them): %s" % MISSING)
class JavaCorpus(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kvo-corpus-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")
        self.tree.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        self.tree.set_ini("mem_trojans_conf.ini", "config", "scan_interval_time", "0")
        # Only the JVMs are walked into: every other program is white-listed.
        self.tree.set_ini("mem_scan.ini", "process_path", "sum", "1")
        self.tree.set_ini("mem_scan.ini", "process_path", "process_path0",
                          "^(?!%s$)" % re.escape(os.path.realpath(js.JAVA)))

    def server(self, kind):
        s = js.Tomcat() if kind == "tomcat" else js.Jetty()
        self.addCleanup(s.stop)
        return s.start()

    # ---- what the agent reported --------------------------------------
    def reports(self, pid, revalidation):
        return [ev for _, ev in harness.reported_events(self.tree.log_lines())
                if ev["process_id"] == pid and ev["revalidation"] == revalidation]

    def wait_rule(self, pid, revalidation, rule, timeout=150):
        """The first report of pid with this revalidation code that holds
        rule; fails with what was reported instead."""
        def find():
            for ev in self.reports(pid, revalidation):
                for r in ev["rules"]:
                    if r["rule_id"] == rule:
                        return ev, r
            return None
        got = harness.wait_until(find, timeout=timeout, poll=0.5)
        if not got:
            self.fail("no report %d of pid %d with %s; reported: %s; scanned: %s"
                      % (revalidation, pid, rule,
                         [[r["rule_id"] for r in ev["rules"]] for ev in self.reports(pid, revalidation)],
                         pid in scanned(self.tree.log_lines())))
        return got

    def assert_dump_names(self, ev, rule, name):
        """The rule's dump is a file of var/mem_block named by its MD5, and
        it names the shell's class."""
        md5 = rule["mem_block_md5"]
        self.assertRegex(md5, r"^[0-9a-f]{32}$", rule)
        path = os.path.join(ev["dump_path"], md5)
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(hashlib.md5(data).hexdigest(), md5, path)
        self.assertIn(name.encode(), data, "the dump of %s does not name %s" % (rule["rule_id"], name))

    def walk(self, pids):
        """Starts the agent and waits until its walk took and scanned each
        of pids."""
        pids = set(pids)
        agent = self.tree.start_scanning_agent()
        self.assertTrue(self.tree.wait_old_enough(pids))
        self.assertTrue(harness.wait_until(lambda: pids <= scanned(self.tree.log_lines()),
                                           timeout=200, poll=0.5),
                        "not every JVM was scanned: %s of %s" % (scanned(self.tree.log_lines()), pids))
        return agent

    def rescan(self, ev):
        done = self.tree.ctl("rescan", "--cmd", ev["process_cmd_line"], "--path", ev["process_path"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    # ---- checks ------------------------------------------------------
    def check_found_and_kept(self, server, probe, param, rule, cls):
        """The shell answers; the walk reports it with a dump naming cls;
        after a full GC and REQUESTS requests it still answers and a rescan
        reports it again."""
        mark, status, _ = server.marker(probe, param, "first")
        self.assertEqual(mark, "%s:first" % param.replace("kvo_", ""), (status, server.console()[-4000:]))
        agent = self.walk([server.pid])
        ev, r = self.wait_rule(server.pid, 0, rule)
        self.assert_dump_names(ev, r, cls)

        server.jcmd("GC.run")
        server.many(TOMCAT_PAGES[:3] if server.name == "tomcat" else JETTY_PAGES, REQUESTS)
        mark, _, _ = server.marker(probe, param, "again")
        self.assertEqual(mark, "%s:again" % param.replace("kvo_", ""))
        self.rescan(ev)
        ev2, r2 = self.wait_rule(server.pid, 2, rule)
        self.assert_dump_names(ev2, r2, cls)
        self.assertEqual(agent.stop(), 0)

    def inject(self, name):
        shell = SHELLS[name]
        server = self.server(shell.server)
        values = {}
        if shell.from_bytes:
            out = js.build_tomcat_shell_classes(os.path.join(self.work, "classes"))
            values = {"CLASS_B64": js.class_base64(out, shell.cls), "CLASS_NAME": shell.cls}
        status, body = server.inject_jsp(shell.jsp, js.jsp_text(shell.server, shell.jsp, **values))
        self.assertEqual((status, body.strip()), (200, "injected"), server.console()[-4000:])
        self.assertFalse(os.path.exists(os.path.join(server.jsp_dir(), shell.jsp)))
        # The JVM holds the shell's class as the corpus means it to, once.
        loaded = [c for c in js.loaded_classes(server.pid) if c.name == shell.cls]
        self.assertEqual([c.loader for c in loaded], [shell.loader], loaded)
        self.check_found_and_kept(server, shell.probe, shell.param, shell.rule,
                                  shell.cls.replace(".", "/"))

    # ---- the tests ---------------------------------------------------
    def test_clean_tomcat_and_jetty_spring_report_nothing(self):
        tomcat, jetty = self.server("tomcat"), self.server("jetty")
        for round_ in (0, 1):
            for page in TOMCAT_PAGES:
                self.assertEqual(tomcat.get(page)[0], 200, page)
            for page in MANAGER_PAGES:
                self.assertEqual(tomcat.manager(page)[0], 200, page)
            for page in JETTY_PAGES:
                status, hdrs, _ = jetty.request(page)
                self.assertEqual(status, 200, page)
                if "/mvc/" in page:
                    self.assertEqual(hdrs.get("x-corpus-interceptor"), "seen", page)
            if round_ == 0:
                tomcat.jcmd("GC.run")
                jetty.jcmd("GC.run")
        pids = {"tomcat": tomcat.pid, "jetty": jetty.pid}
        agent = self.walk(pids.values())
        # Each scan's report is made on the scanner's thread right after the
        # scan: once the agent has exited, everything it found was logged.
        self.assertEqual(agent.stop(), 0)
        events = harness.reported_events(self.tree.log_lines())
        for name, pid in pids.items():
            with self.subTest(server=name):
                self.assertEqual([[r["rule_id"] for r in ev["rules"]]
                                  for _, ev in events if ev["process_id"] == pid], [])
                # The same engine read the JVM's classes and found nothing
                # in them: silence is not a refused inventory.
                done = subprocess.run([self.tree.file("bin/kvo-scan"), "-v", "--no-throttle", str(pid)],
                                      capture_output=True, text=True, timeout=harness.DEADLINE_S * 3)
                m = re.search(r"pid %d: JVM \S+, (\d+) classes in \d+ loaders, (\d+) findings" % pid,
                              done.stderr)
                self.assertTrue(m, done.stderr[-4000:])
                self.assertGreater(int(m.group(1)), 1000)
                self.assertEqual(m.group(2), "0")

    def test_tomcat_filter_from_jsp(self):
        self.inject("filter")

    def test_tomcat_servlet_from_jsp(self):
        self.inject("servlet")

    def test_tomcat_listener_from_jsp(self):
        self.inject("listener")

    def test_tomcat_valve_from_jsp(self):
        self.inject("valve")

    def test_tomcat_filter_defined_from_base64_bytes(self):
        self.inject("bytes_filter")

    def test_tomcat_valve_from_bytes_registers_itself(self):
        self.inject("bytes_valve")

    def test_jetty_filter_from_jsp(self):
        self.inject("jetty_filter")

    def test_jetty_spring_interceptor_from_jsp(self):
        self.inject("jetty_interceptor")

    def test_tomcat_agent_attached_rewrites_filter_chain(self):
        tomcat = self.server("tomcat")
        attach, jar = js.build_agent(os.path.join(self.work, "agent"))
        js.run(js.JAVA, "-cp", attach, "Attach", str(tomcat.pid), jar)
        self.assertTrue(harness.wait_until(lambda: "agent loaded" in tomcat.console()),
                        tomcat.console()[-4000:])
        self.check_found_and_kept(tomcat, "/", "kvo_agent", AGENT_RULE, AGENT_CLASS)


if __name__ == "__main__":
    unittest.main()
