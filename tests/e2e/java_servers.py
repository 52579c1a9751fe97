"""Real Java servers for the end-to-end tests, run as children of the test:
Debian's Tomcat 10.1 (Jakarta) with its examples and manager, and Debian's
Jetty 9.4 (javax) serving a Spring MVC 4.3 application built from Debian's
jars (tests/e2e/java_corpus/spring). Each server gets its own base directory
in a temporary directory (configuration copied from the package, a free
port), is run in the foreground ("catalina.sh run", "java -jar start.jar"),
and is killed and its directory removed by stop().

Every Java program runs on Debian's OpenJDK 17 (JDK below), never on
another JDK the host may have on PATH.

    tomcat = java_servers.Tomcat()
    tomcat.start()
    status, body = tomcat.get("/examples/")
    tomcat.inject_jsp("x.jsp", text)   # written, requested once, deleted
    tomcat.jcmd("GC.run")
    tomcat.stop()
"""

import base64
import http.client
import os
import re
import secrets
import shutil
import socket
import subprocess
import tempfile

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "java_corpus")
JDK = "/usr/lib/jvm/java-17-openjdk-amd64"
JAVA, JAVAC, JAR, JCMD = (os.path.join(JDK, "bin", p) for p in ("java", "javac", "jar", "jcmd"))
TOMCAT_HOME = "/usr/share/tomcat10"
TOMCAT_CONF = "/etc/tomcat10"
TOMCAT_ROOT = "/var/lib/tomcat10/webapps/ROOT"
TOMCAT_APPS = {"examples": "/usr/share/tomcat10-examples/examples",
               "manager": "/usr/share/tomcat10-admin/manager"}
JETTY_HOME = "/usr/share/jetty9"
JAVA_LIB = "/usr/share/java"
# The Debian jars the Spring MVC application is built from and runs with.
SPRING_JARS = ("spring3-core.jar", "spring3-beans.jar", "spring3-context.jar",
               "spring3-expression.jar", "spring3-aop.jar", "spring3-web.jar",
               "spring3-web.servlet.jar", "commons-logging.jar", "aopalliance.jar")
JAVAX_SERVLET = os.path.join(JAVA_LIB, "servlet-api-4.0.1.jar")
ASM = os.path.join(JAVA_LIB, "asm.jar")
START_S = 240.0
# The header every injected shell sets on a request that carries its own
# parameter (kvo_KIND=VALUE): "KIND:VALUE".
MARK_HEADER = "X-Kvo-Shell"


def missing():
    """What the host lacks to run the corpus: the files looked for."""
    need = [JAVA, JAVAC, JAR, JCMD, os.path.join(TOMCAT_HOME, "bin", "catalina.sh"),
            os.path.join(JETTY_HOME, "start.jar"), JAVAX_SERVLET, ASM,
            *TOMCAT_APPS.values(), *(os.path.join(JAVA_LIB, j) for j in SPRING_JARS)]
    return [p for p in need if not os.path.exists(p)]


def _die_with_parent():
    """In the child before exec: SIGKILL when the test process ends, so a
    test killed at its timeout leaves no server behind (catalina.sh execs
    the JVM, so the JVM keeps it)."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, 9, 0, 0, 0)


def forget_attach(pid):
    """Removes the attach socket a JVM killed after jcmd or an agent
    attached to it leaves: HotSpot keeps it in the host's /tmp as
    .java_pidPID whatever java.io.tmpdir says, and only removes it at a
    clean exit; a later JVM given the same pid (in this run or a second
    copy of the suite) would be attached through the dead one's socket."""
    try:
        os.unlink("/tmp/.java_pid%d" % pid)
    except FileNotFoundError:
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def java_env():
    """The environment of a Java program of the corpus: Debian's JDK first
    on PATH, no options of the caller's JVM settings."""
    env = dict(os.environ)
    for k in ("JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS", "CLASSPATH"):
        env.pop(k, None)
    env["JAVA_HOME"] = JDK
    env["PATH"] = os.path.join(JDK, "bin") + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    return env


def run(*cmd, timeout=harness.DEADLINE_S * 3, **kw):
    """Runs a command to its end; raises with its output when it fails."""
    cmd = harness.java_cmd(cmd)
    done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, env=java_env(), **kw)
    if done.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (" ".join(cmd), done.returncode,
                                                    done.stdout, done.stderr))
    return done.stdout


def java_sources(top):
    out = []
    for d, _, names in os.walk(top):
        out += [os.path.join(d, n) for n in names if n.endswith(".java")]
    return sorted(out)


def javac(out, sources, classpath=()):
    os.makedirs(out, exist_ok=True)
    cp = ["-cp", os.pathsep.join(classpath)] if classpath else []
    run(JAVAC, "-nowarn", "--release", "11", "-d", out, *cp, *sources)
    return out


def class_base64(classes_dir, name):
    """The bytes of a compiled class (binary name a.b.C) as base64 text."""
    path = os.path.join(classes_dir, *name.split(".")) + ".class"
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


class HttpClient:
    """Keep-alive HTTP/1.1 requests to one server on 127.0.0.1."""

    def __init__(self, port, timeout=harness.DEADLINE_S):
        self.port, self.timeout, self.conn = port, timeout, None

    def request(self, path, method="GET", headers=None, body=None):
        """(status, headers dict with lower-case names, body bytes)."""
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
            try:
                self.conn.request(method, path, body=body, headers=headers or {})
                r = self.conn.getresponse()
                data = r.read()
                hdrs = {k.lower(): v for k, v in r.getheaders()}
                if r.will_close:
                    self.close()
                return r.status, hdrs, data
            except (http.client.HTTPException, OSError):
                # A kept-alive connection the server closed: once more on a
                # new one.
                self.close()
                if attempt:
                    raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class JavaServer:
    """What Tomcat and Jetty share: a base directory, a process, requests,
    JSPs dropped into the application and removed, and jcmd."""

    name = "java"
    jsp_app = ""  # the URL prefix of the application that takes the JSPs

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="kvo-%s-" % self.name)
        self.port = free_port()
        self.proc = None
        self.client = HttpClient(self.port)

    @property
    def pid(self):
        return self.proc.pid

    def _spawn(self, cmd, env, cwd):
        log = open(os.path.join(self.base, "console.log"), "wb")
        try:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                         preexec_fn=_die_with_parent)
        finally:
            log.close()

    def console(self):
        try:
            with open(os.path.join(self.base, "console.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # Subclasses: the path that answers 200 once the server is up, the
    # files of the base directory (once), the port written into them, the
    # command.
    up_path = "/"
    failed_marks = ()

    def _prepare(self):
        raise NotImplementedError

    def _set_port(self):
        raise NotImplementedError

    def _launch(self):
        raise NotImplementedError

    def start(self):
        """Builds the base directory and starts the server; returns once
        up_path answers 200. A port another program took between its pick
        and the bind is picked again."""
        self._prepare()
        for attempt in range(3):
            self._set_port()
            self._launch()
            state = self._wait_up()
            if state is True:
                return self
            self.proc.kill()
            self.proc.wait()
            if state != "port taken":
                break
            self.port = free_port()
            self.client = HttpClient(self.port)
        raise AssertionError("%s did not come up on port %d (%s):\n%s"
                             % (self.name, self.port, state or "no answer", self.console()[-8000:]))

    def _wait_up(self):
        def up():
            console = self.console()
            if "Address already in use" in console:
                return "port taken"
            if any(m in console for m in self.failed_marks):
                return "an application failed to start"
            if self.proc.poll() is not None:
                return "exited"
            try:
                return self.get(self.up_path)[0] == 200
            except OSError:
                return False
        return harness.wait_until(up, timeout=START_S, poll=0.2)

    def request(self, path, **kw):
        return self.client.request(path, **kw)

    def get(self, path, headers=None):
        """(status, body text)."""
        status, _, body = self.request(path, headers=headers)
        return status, body.decode("utf-8", "replace")

    def marker(self, path, param, value):
        """A shell's answer on path to a request carrying param=value: its
        MARK_HEADER (None without one), the status and the body."""
        sep = "&" if "?" in path else "?"
        status, hdrs, body = self.request("%s%s%s=%s" % (path, sep, param, value))
        return hdrs.get(MARK_HEADER.lower()), status, body.decode("utf-8", "replace")

    def many(self, paths, count):
        """count keep-alive GET requests over paths in turn; raises on a
        server error."""
        c = HttpClient(self.port)
        try:
            for i in range(count):
                status, _, _ = c.request(paths[i % len(paths)])
                if status >= 500:
                    raise AssertionError("%s: %d" % (paths[i % len(paths)], status))
        finally:
            c.close()

    def jsp_dir(self):
        raise NotImplementedError

    def inject_jsp(self, name, text, query=""):
        """As an attacker's upload does: the JSP is written into the
        application, requested once (it registers its shell) and deleted.
        Returns (status, body) of that request."""
        path = os.path.join(self.jsp_dir(), name)
        with open(path, "w") as f:
            f.write(text)
        try:
            status, body = self.get("%s/%s%s" % (self.jsp_app, name, query))
        finally:
            os.unlink(path)
        return status, body

    def jcmd(self, *args):
        return run(JCMD, str(self.pid), *args)

    def stop(self):
        self.client.close()
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            forget_attach(self.proc.pid)
            self.proc = None
        if os.environ.get("KVO_E2E_KEEP") != "1":
            shutil.rmtree(self.base, ignore_errors=True)


class Tomcat(JavaServer):
    """catalina.sh run with CATALINA_HOME=/usr/share/tomcat10 and a
    CATALINA_BASE of its own: the package's conf, the HTTP connector on a
    free port (the shutdown port stays disabled, the package's -1), the
    webapps ROOT (a copy, where the JSPs go), examples and manager (the
    package's directories), and a manager user for the manager's text and
    status pages."""

    name = "tomcat"
    jsp_app = ""
    up_path = "/examples/"
    failed_marks = ("startup failed due to previous errors", "One or more listeners failed to start")

    def __init__(self):
        super().__init__()
        self.manager_auth = "kvo:" + secrets.token_hex(8)

    def _prepare(self):
        conf = os.path.join(self.base, "conf")
        shutil.copytree(TOMCAT_CONF, conf, symlinks=False,
                        ignore=shutil.ignore_patterns("Catalina", "policy.d"))
        with open(os.path.join(conf, "server.xml")) as f:
            self._server_xml = f.read()
        # Only the HTTP connector on 8080 is left uncommented in the
        # package's file, and its shutdown port is disabled.
        if '<Connector port="8080"' not in self._server_xml or 'port="-1" shutdown' not in self._server_xml:
            raise AssertionError("unexpected server.xml of the package")
        user, password = self.manager_auth.split(":")
        with open(os.path.join(conf, "tomcat-users.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<tomcat-users>\n'
                    '  <role rolename="manager-script"/><role rolename="manager-status"/>\n'
                    '  <user username="%s" password="%s" roles="manager-script,manager-status"/>\n'
                    '</tomcat-users>\n' % (user, password))
        ctx = os.path.join(conf, "Catalina", "localhost")
        os.makedirs(ctx)
        for app in TOMCAT_APPS:
            shutil.copy(os.path.join(TOMCAT_CONF, "Catalina", "localhost", app + ".xml"), ctx)
        for d in ("logs", "temp", "work", "webapps", "lib"):
            os.makedirs(os.path.join(self.base, d), exist_ok=True)
        shutil.copytree(TOMCAT_ROOT, os.path.join(self.base, "webapps", "ROOT"))

    def _set_port(self):
        xml = self._server_xml.replace('<Connector port="8080"',
                                       '<Connector address="127.0.0.1" port="%d"' % self.port)
        with open(os.path.join(self.base, "conf", "server.xml"), "w") as f:
            f.write(xml)

    def _launch(self):
        env = java_env()
        env.update(CATALINA_HOME=TOMCAT_HOME, CATALINA_BASE=self.base,
                   CATALINA_TMPDIR=os.path.join(self.base, "temp"),
                   CATALINA_OPTS=" ".join(["-Xmx256m", "-XX:+UseG1GC", *harness.JVM_OPTIONS]), JRE_HOME=JDK)
        env.pop("CATALINA_PID", None)
        self._spawn([os.path.join(TOMCAT_HOME, "bin", "catalina.sh"), "run"], env, self.base)

    def jsp_dir(self):
        return os.path.join(self.base, "webapps", "ROOT")

    def manager(self, path):
        """(status, body) of a manager page with the manager user."""
        auth = base64.b64encode(self.manager_auth.encode()).decode()
        return self.get("/manager" + path, headers={"Authorization": "Basic " + auth})


def build_spring_app(out):
    """The Spring MVC application (tests/e2e/java_corpus/spring) as an
    exploded webapp under out: its classes compiled against Debian's
    javax servlet and Spring jars, web.xml and the Spring XML beside them,
    the jars copied into WEB-INF/lib."""
    src = os.path.join(CORPUS, "spring")
    web_inf = os.path.join(out, "WEB-INF")
    lib = os.path.join(web_inf, "lib")
    os.makedirs(lib)
    jars = [os.path.join(JAVA_LIB, j) for j in SPRING_JARS]
    for j in jars:
        shutil.copy(j, lib)
    javac(os.path.join(web_inf, "classes"), java_sources(os.path.join(src, "java")),
          [JAVAX_SERVLET, *jars])
    for n in os.listdir(os.path.join(src, "WEB-INF")):
        shutil.copy(os.path.join(src, "WEB-INF", n), web_inf)
    with open(os.path.join(out, "index.jsp"), "w") as f:
        f.write("<%@ page contentType=\"text/plain\" %>jsp ok\n")
    return out


class Jetty(JavaServer):
    """java -jar /usr/share/jetty9/start.jar with a jetty.base of its own:
    the modules http, deploy (no hot deployment) and jsp, a free port, the
    Spring MVC application exploded as webapps/app, the JSP scratch
    directory under jetty.base/work."""

    name = "jetty"
    jsp_app = "/app"
    up_path = "/app/index.jsp"
    failed_marks = ("Failed startup of context",)

    def _prepare(self):
        for d in ("webapps", "work", "tmp"):
            os.makedirs(os.path.join(self.base, d))
        build_spring_app(os.path.join(self.base, "webapps", "app"))

    def _set_port(self):
        # Hot deployment is off (scan interval 0): with the package's 1 s
        # scan, writing or deleting a JSP in the exploded application
        # changes the directory and the scanner redeploys the whole
        # application, dropping whatever the JSP registered in it.
        with open(os.path.join(self.base, "start.ini"), "w") as f:
            f.write("--module=server,http,deploy,jsp\n"
                    "jetty.http.host=127.0.0.1\njetty.http.port=%d\n"
                    "jetty.deploy.scanInterval=0\n" % self.port)

    def _launch(self):
        cmd = [JAVA, *harness.JVM_OPTIONS, "-Xmx256m", "-XX:+UseG1GC",
               "-Djava.io.tmpdir=" + os.path.join(self.base, "tmp"),
               "-jar", os.path.join(JETTY_HOME, "start.jar"),
               "jetty.home=" + JETTY_HOME, "jetty.base=" + self.base]
        self._spawn(cmd, java_env(), self.base)

    def jsp_dir(self):
        return os.path.join(self.base, "webapps", "app")


def build_agent(out):
    """The Java agent that retransforms Tomcat's filter chain
    (tests/e2e/java_corpus/agent) as a jar with Debian's ASM inside it,
    and the attacher beside it; returns (attacher classpath, agent jar)."""
    src = os.path.join(CORPUS, "agent")
    classes = os.path.join(out, "agent-classes")
    os.makedirs(classes)
    run(JAR, "xf", ASM, cwd=classes)
    shutil.rmtree(os.path.join(classes, "META-INF"), ignore_errors=True)
    javac(classes, [os.path.join(src, "ChainAgent.java"), os.path.join(src, "ChainHook.java")], [ASM])
    jar = os.path.join(out, "chain-agent.jar")
    run(JAR, "cfm", jar, os.path.join(src, "MANIFEST.MF"), "-C", classes, ".")
    attach = javac(os.path.join(out, "attach"), [os.path.join(HERE, "jvm", "agent", "Attach.java")])
    return attach, jar


TOMCAT_LIB = os.path.join(TOMCAT_HOME, "lib")


def build_tomcat_shell_classes(out):
    """The shells that come as class bytes (java_corpus/tomcat/classes),
    compiled against Tomcat's own jars."""
    cp = [os.path.join(TOMCAT_LIB, j) for j in ("servlet-api.jar", "catalina.jar", "tomcat-util.jar", "tomcat-api.jar")]
    return javac(out, java_sources(os.path.join(CORPUS, "tomcat", "classes")), cp)


def jsp_text(server, name, **values):
    """A JSP of java_corpus/<server>/ with its @KEY@ placeholders filled."""
    with open(os.path.join(CORPUS, server, name)) as f:
        text = f.read()
    for k, v in values.items():
        text = text.replace("@%s@" % k, v)
    if re.search(r"@[A-Z_]+@", text):
        raise AssertionError("%s: placeholder left unfilled" % name)
    return text


_HIER = re.compile(r"^((?:\|  )*)\|--(\S+)/(null|0x[0-9a-f]+)( \(intf\))?$")
_IMPL = re.compile(r"^(?:\|  )*\|  implements (\S+)/(?:null|0x[0-9a-f]+) \((declared|inherited) intf\)$")
_CLD = re.compile(r"^0x[0-9a-f]+\s+(?:0x[0-9a-f]+|\s*)\s+(0x[0-9a-f]+)\s+\d+\s+\d+\s+\d+\s+(\S+)")


class LoadedClass:
    __slots__ = ("name", "loader", "supers", "interfaces", "is_interface")

    def __init__(self, name, loader, supers, is_interface):
        self.name, self.loader, self.supers = name, loader, supers
        self.interfaces, self.is_interface = set(), is_interface

    def __repr__(self):
        return "%s [%s] < %s %s" % (self.name, self.loader, self.supers[0] if self.supers else "-",
                                    sorted(self.interfaces))


def loaded_classes(pid):
    """Every class of a running JVM as jcmd reports it (VM.class_hierarchy
    -i, VM.classloader_stats): LoadedClass with its defining loader's
    class ("<bootstrap>" for the boot loader), its super classes nearest
    first and every interface it implements. A test's view of what the
    JVM holds, to say a shell is loaded before the agent is asked to find
    it."""
    loaders = {}
    for line in run(JCMD, str(pid), "VM.classloader_stats").splitlines():
        m = _CLD.match(line)
        if m:
            loaders[m.group(1)] = m.group(2)
    out, stack = [], []
    for line in run(JCMD, str(pid), "VM.class_hierarchy", "-i").splitlines():
        m = _HIER.match(line)
        if m:
            depth = len(m.group(1)) // 3
            del stack[depth:]
            loader = "<bootstrap>" if m.group(3) == "null" else loaders.get(m.group(3), m.group(3))
            c = LoadedClass(m.group(2), loader, [s.name for s in reversed(stack)], bool(m.group(4)))
            stack.append(c)
            out.append(c)
            continue
        m = _IMPL.match(line)
        if m and stack:
            stack[-1].interfaces.add(m.group(1))
    return out
