"""Real Debian servers with nothing injected give no event: nginx with
php8.2-fpm, postgresql, redis-server, openssh-server, a python3 WSGI
application and a node HTTP server, each started as this test's child with
its own settings in a temporary directory on free ports, exercised (pages,
PHP, SQL, commands, an ssh session) and left running. The real kvo-agent on
a staged tree with every installed rule then walks them: each server's
processes are scanned (so silence is not a skipped scan) and no event is
spooled, no rule matches.

The packages are installed here when missing (as root: apt-get install),
as scripts/setup-deps.sh does for a fresh machine."""

import glob
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_detection_jvm import matches_by_pid  # noqa: E402

PACKAGES = ("nginx", "php8.2-fpm", "postgresql", "redis-server", "openssh-server", "nodejs")


def postgres_bin(name):
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name))
    return found[-1] if found else None


def servers_installed():
    return all((shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"),
                shutil.which("php-fpm8.2") or os.path.exists("/usr/sbin/php-fpm8.2"),
                postgres_bin("postgres"), shutil.which("redis-server"), os.path.exists("/usr/sbin/sshd"),
                shutil.which("node") or shutil.which("nodejs")))


def install_servers():
    """apt-get install of the corpus's packages when one is missing; False
    when they cannot be had."""
    if servers_installed():
        return True
    if os.geteuid() != 0:
        return False
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    done = subprocess.run(["apt-get", "install", "-y", "-qq", *PACKAGES], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        subprocess.run(["apt-get", "update", "-qq"], env=env, stdin=subprocess.DEVNULL, capture_output=True)
        subprocess.run(["apt-get", "install", "-y", "-qq", *PACKAGES], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True)
    return servers_installed()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def http_get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=harness.DEADLINE_S) as r:
        return r.status, r.read()


def alive(pid):
    return os.path.exists("/proc/%d" % pid)


WSGI_APP = """
import sys, wsgiref.simple_server, json
def app(environ, start):
    body = json.dumps({"path": environ["PATH_INFO"], "query": environ.get("QUERY_STRING", "")}).encode()
    start("200 OK", [("Content-Type", "application/json")])
    return [body]
class Quiet(wsgiref.simple_server.WSGIRequestHandler):
    def log_message(self, *a):
        pass
srv = wsgiref.simple_server.make_server("127.0.0.1", int(sys.argv[1]), app, handler_class=Quiet)
srv.serve_forever()
"""

NODE_APP = """
const http = require('http');
const items = [];
http.createServer((req, res) => {
  items.push(req.url);
  res.setHeader('Content-Type', 'application/json');
  res.end(JSON.stringify({url: req.url, seen: items.length}));
}).listen(Number(process.argv[1]), '127.0.0.1');
"""

PHP_PAGE = """<?php
session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
$rows = [];
foreach (range(1, 20) as $i) { $rows[] = ['id' => $i, 'hash' => md5((string)$i)]; }
header('Content-Type: application/json');
echo json_encode(['rows' => count($rows), 'q' => $_GET['q'] ?? '', 'n' => $_SESSION['n']]);
"""


class Servers:
    """The corpus's servers under one temporary directory: started, waited
    for and exercised; the processes are this test's children."""

    def __init__(self, children, top):
        self.children, self.top = children, top
        self.main = {}  # server name -> pid started

    def path(self, *parts):
        return os.path.join(self.top, *parts)

    def write(self, rel, text, mode=0o644):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
        os.chmod(p, mode)
        return p

    def spawn(self, name, cmd, **kw):
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=open(self.path(name + ".stderr"), "wb"), **kw)
        self.children.append(p)
        self.main[name] = p.pid
        return p

    # ---- starting -----------------------------------------------------------
    def start_postgres(self):
        self.pg_port, self.pg_dir, self.pg_sock = free_port(), self.path("pg", "data"), self.path("pg", "sock")
        os.makedirs(self.pg_sock)
        pg = pwd.getpwnam("postgres")
        for d in (self.path("pg"), self.pg_sock):
            os.chown(d, pg.pw_uid, pg.pw_gid)
        done = subprocess.run([postgres_bin("initdb"), "-D", self.pg_dir, "-U", "postgres", "-A", "trust"],
                              user="postgres", group="postgres", cwd=self.path("pg"), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=harness.DEADLINE_S * 2)
        if done.returncode != 0:
            raise AssertionError("initdb: " + done.stdout + done.stderr)
        self.spawn("postgres", [postgres_bin("postgres"), "-D", self.pg_dir, "-p", str(self.pg_port),
                                "-k", self.pg_sock, "-c", "listen_addresses=127.0.0.1"],
                   user="postgres", group="postgres", cwd=self.path("pg"))

    def start_php_nginx(self):
        self.fpm_port, self.nginx_port = free_port(), free_port()
        www = self.path("www")
        self.write("www/index.html", "<html><body>static page</body></html>\n")
        self.write("www/app.php", PHP_PAGE)
        self.write("fpm/fpm.conf", "[global]\npid = %s\nerror_log = %s\ndaemonize = no\n\n"
                   "[www]\nuser = www-data\ngroup = www-data\nlisten = 127.0.0.1:%d\n"
                   "pm = static\npm.max_children = 2\nphp_admin_value[session.save_path] = %s\n"
                   % (self.path("fpm/fpm.pid"), self.path("fpm/error.log"), self.fpm_port, self.path("fpm/sessions")))
        os.makedirs(self.path("fpm/sessions"))
        shutil.chown(self.path("fpm/sessions"), "www-data", "www-data")
        self.spawn("php-fpm", ["php-fpm8.2", "--nodaemonize", "--fpm-config", self.path("fpm/fpm.conf")])
        ng = self.path("nginx")
        os.makedirs(os.path.join(ng, "logs"))
        self.write("nginx/nginx.conf", """
user www-data;
worker_processes 2;
daemon off;
pid %(ng)s/nginx.pid;
error_log %(ng)s/logs/error.log;
events { worker_connections 64; }
http {
    include /etc/nginx/mime.types;
    access_log %(ng)s/logs/access.log;
    client_body_temp_path %(ng)s/body;
    proxy_temp_path %(ng)s/proxy;
    fastcgi_temp_path %(ng)s/fastcgi;
    uwsgi_temp_path %(ng)s/uwsgi;
    scgi_temp_path %(ng)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        root %(www)s;
        index index.html;
        location ~ \\.php$ {
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_pass 127.0.0.1:%(fpm)d;
        }
    }
}
""" % {"ng": ng, "port": self.nginx_port, "www": www, "fpm": self.fpm_port})
        self.spawn("nginx", ["nginx", "-p", ng, "-c", self.path("nginx/nginx.conf"), "-e",
                             os.path.join(ng, "logs", "error.log")])

    def start_redis(self):
        self.redis_port = free_port()
        os.makedirs(self.path("redis"))
        self.spawn("redis", ["redis-server", "--port", str(self.redis_port), "--bind", "127.0.0.1",
                             "--dir", self.path("redis"), "--save", "", "--appendonly", "no",
                             "--daemonize", "no", "--logfile", self.path("redis", "redis.log")])

    def start_sshd(self):
        self.ssh_port = free_port()
        d = self.path("ssh")
        os.makedirs(d, mode=0o700)
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, key)],
                           check=True, stdin=subprocess.DEVNULL, capture_output=True)
        shutil.copy(os.path.join(d, "client_key.pub"), os.path.join(d, "authorized_keys"))
        # The session's shell gets this directory as HOME: the machine's
        # own startup files for root (~/.bashrc) are not this test's, and
        # one that waits on a lock of its own (a version manager's rehash)
        # held the session for a minute.
        self.write("ssh/sshd_config", "Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\n"
                   "AuthorizedKeysFile %s\nStrictModes no\nPasswordAuthentication no\nUsePAM no\n"
                   "PermitRootLogin prohibit-password\nSetEnv HOME=%s\n"
                   % (self.ssh_port, os.path.join(d, "host_key"), os.path.join(d, "sshd.pid"),
                      os.path.join(d, "authorized_keys"), d), mode=0o600)
        # The privilege separation directory that the package's service creates.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.spawn("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", self.path("ssh/sshd_config")])

    def start_python(self):
        self.py_port = free_port()
        # Debian's python3, as a deployed application runs.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        self.spawn("python-wsgi", [python, "-c", WSGI_APP, str(self.py_port)])

    def start_node(self):
        self.node_port = free_port()
        self.spawn("node", [shutil.which("node") or shutil.which("nodejs"), "-e", NODE_APP, str(self.node_port)])

    def ports(self):
        return {"postgres": self.pg_port, "nginx": self.nginx_port, "php-fpm": self.fpm_port,
                "redis": self.redis_port, "sshd": self.ssh_port, "python-wsgi": self.py_port,
                "node": self.node_port}

    # ---- exercising ---------------------------------------------------------
    def exercise(self):
        for i in range(5):
            self.expect_http(self.nginx_port, "/", b"static page")
            self.expect_http(self.nginx_port, "/app.php?q=%d" % i, b'"rows":20')
            self.expect_http(self.py_port, "/items/%d?x=%d" % (i, i), b'"path": "/items/%d"' % i)
            self.expect_http(self.node_port, "/api/%d" % i, b'"url":"/api/%d"' % i)
        sql = ("CREATE TABLE t (id serial PRIMARY KEY, name text); "
               "INSERT INTO t (name) SELECT 'row ' || g FROM generate_series(1, 1000) g; "
               "SELECT count(*), max(length(name)) FROM t; CREATE INDEX ON t (name); "
               "SELECT name FROM t WHERE name LIKE 'row 99%' ORDER BY name;")
        self.run_ok(["psql", "-h", self.pg_sock, "-p", str(self.pg_port), "-U", "postgres", "-v",
                     "ON_ERROR_STOP=1", "-c", sql], user="postgres", group="postgres", cwd=self.path("pg"))
        cli = ["redis-cli", "-p", str(self.redis_port)]
        self.run_ok(cli + ["SET", "greeting", "hello"])
        self.run_ok(cli + ["LPUSH", "queue", "a", "b", "c"])
        out = self.run_ok(cli + ["GET", "greeting"])
        if "hello" not in out:
            raise AssertionError("redis GET: %r" % out)
        self.run_ok(cli + ["INFO"])
        out = self.run_ok(["ssh", "-q", "-i", self.path("ssh", "client_key"), "-p", str(self.ssh_port),
                           "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                           "-o", "UserKnownHostsFile=/dev/null", "root@127.0.0.1", "echo session-ok"],
                          server="sshd")
        if "session-ok" not in out:
            raise AssertionError("ssh session: %r" % out)

    @staticmethod
    def expect_http(port, path, want):
        status, body = http_get(port, path)
        if status != 200 or want not in body:
            raise AssertionError("GET :%d%s: %d %r" % (port, path, status, body[:300]))

    def run_ok(self, cmd, server=None, **kw):
        """cmd's output; a failure or a timeout names what cmd and the
        server it talks to (its stderr) said."""
        try:
            done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=harness.DEADLINE_S, **kw)
        except subprocess.TimeoutExpired as e:
            said = lambda b: b.decode(errors="replace") if isinstance(b, bytes) else (b or "")
            raise AssertionError("%s: no end in %d s: %s%s\n%s stderr: %s"
                                 % (cmd[0], e.timeout, said(e.stdout), said(e.stderr), server,
                                    self.stderr_of(server) if server else "-"))
        if done.returncode != 0:
            raise AssertionError("%s: exit %d: %s%s" % (cmd[0], done.returncode, done.stdout, done.stderr))
        return done.stdout

    def stderr_of(self, name):
        try:
            with open(self.path(name + ".stderr"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""


@unittest.skipUnless(os.geteuid() == 0, "the servers need root (postgres runs as its own user)")
class CleanServers(unittest.TestCase):
    def setUp(self):
        if not install_servers():
            self.skipTest("servers not installed: apt-get install %s" % " ".join(PACKAGES))
        self.top = tempfile.mkdtemp(prefix="kvo-clean-corpus-")
        os.chmod(self.top, 0o755)  # the servers' own users read their files
        self.addCleanup(shutil.rmtree, self.top, True)
        self.children = harness.Children()
        self.addCleanup(self.children.stop)
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")
        self.tree.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        self.tree.set_ini("mem_trojans_conf.ini", "config", "scan_interval_time", "0")

    def test_walk_over_clean_servers_gives_no_event(self):
        s = Servers(self.children, self.top)
        # Started side by side; postgres's initdb runs while the others come up.
        s.start_php_nginx()
        s.start_redis()
        s.start_sshd()
        s.start_python()
        s.start_node()
        s.start_postgres()
        for name, port in s.ports().items():
            self.assertTrue(harness.wait_until(lambda: port_open(port)),
                            "%s does not listen on %d: %s" % (name, port, s.stderr_of(name)))
        s.exercise()
        # Every server's processes as they run now: the process started and
        # its long-lived children (workers, postgres's background processes).
        servers = {name: {pid} | harness.children_of(pid) for name, pid in s.main.items()}

        agent = self.tree.start_scanning_agent()

        def unscanned():
            done = matches_by_pid(self.tree.log_lines())[1]
            return {name: {p for p in pids if alive(p) and p not in done} for name, pids in servers.items()}

        def all_scanned():
            return not any(unscanned().values())
        self.assertTrue(self.tree.wait_old_enough(set(s.main.values())))
        self.assertTrue(harness.wait_until(all_scanned, timeout=240),
                        "processes not scanned by the walk: %r" % unscanned())
        for name, pid in s.main.items():
            self.assertTrue(alive(pid), "%s ended during the walk: %s" % (name, s.stderr_of(name)))
        found, _ = matches_by_pid(self.tree.log_lines())
        matched = {name: {p: found[p] for p in pids if found.get(p)} for name, pids in servers.items()}
        self.assertEqual({k: v for k, v in matched.items() if v}, {})
        events = self.tree.ctl("events", "--json")
        self.assertEqual(events.returncode, 0, events.stdout + events.stderr)
        envelopes = [json.loads(line) for line in events.stdout.splitlines() if line.strip()]
        self.assertEqual(envelopes, [])
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
