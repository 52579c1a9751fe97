"""The package under a real systemd: a Debian 12 root (debian_package's
cache) booted with systemd-nspawn, the .deb installed in it with dpkg, and
the unit as shipped: ready through sd_notify, fed watchdog, the service user
with its two capabilities, a planted process of another user found by
kvo-ctl scan-pid, kvo-ctl selftest passing against it, an upgrade that
restarts it, a clean stop, a remove that stops it and a purge.
Skipped, with the reason, where nspawn cannot boot a container."""

import os
import shutil
import signal
import subprocess
import unittest
import uuid

import debian_package as dp
import harness

ROOT = "/opt/kvo"
UNIT = "kvo-agent.service"
SHARED = "/kvo-test"
BOOT_DEADLINE_S = 180.0
# CAP_SYS_PTRACE (19) and CAP_DAC_READ_SEARCH (2).
AGENT_CAPS = (1 << 19) | (1 << 2)


class Container:
    """A booted container on a scratch copy of the root."""

    def __init__(self, root, shared):
        self.root = root
        self.log_path = root + ".console"
        self._log = open(self.log_path, "wb")
        name = "kvo-%s" % uuid.uuid4().hex[:12]
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "-D", root, "--machine=" + name, "--register=no", "--keep-unit",
             "--bind-ro=%s:%s" % (shared, SHARED), "--console=pipe", "-b"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
        self.leader = None

    def console(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()[-3000:]

    def find_leader(self):
        """The container's init, once it runs: the child of systemd-nspawn."""
        def step():
            if self.proc.poll() is not None:
                return True
            try:
                with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                    kids = f.read().split()
                if kids:
                    with open("/proc/%s/comm" % kids[0]) as f:
                        if f.read().strip() == "systemd":
                            self.leader = int(kids[0])
                            return True
            except OSError:
                pass
            return False

        harness.wait_until(step, BOOT_DEADLINE_S)
        return self.leader

    def run(self, *cmd, timeout=120):
        return subprocess.run(["nsenter", "-t", str(self.leader), "-a", "--", *cmd],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=timeout)

    def out(self, *cmd):
        return self.run(*cmd).stdout.strip()

    def show(self, unit, prop):
        return self.out("systemctl", "show", "-p", prop, "--value", unit)

    def stop(self):
        if self.proc.poll() is None:
            # nspawn turns SIGTERM into an orderly power-off of the container.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


def nspawn_unavailable():
    why = dp.unavailable()
    if why:
        return why
    for p in ("systemd-nspawn", "nsenter"):
        if harness.program(p) is None:
            return "%s is not installed (scripts/setup-deps.sh installs systemd-container)" % p
    return None


class ServiceUnderSystemd(unittest.TestCase):
    def setUp(self):
        why = nspawn_unavailable()
        if why:
            self.skipTest(why)
        deb = dp.build_deb()
        try:
            base = dp.base_root(deb)
        except RuntimeError as e:
            self.skipTest("no Debian root to boot (no mirror reachable?): %s" % e)
        self.root = dp.copy_root(base)
        self.addCleanup(shutil.rmtree, os.path.dirname(self.root), True)
        shared = os.path.join(os.path.dirname(self.root), "shared")
        os.mkdir(shared)
        shutil.copy(deb, os.path.join(shared, "kvo-agent.deb"))
        with open(os.path.join(shared, "planted.py"), "w") as f:
            f.write(harness.PLANTED)
        # Pings every second instead of every 30 s: a test of the protocol,
        # not of the shipped period.
        dropin = os.path.join(self.root, "etc/systemd/system", UNIT + ".d")
        os.makedirs(dropin)
        with open(os.path.join(dropin, "watchdog.conf"), "w") as f:
            f.write("[Service]\nWatchdogSec=2s\n")
        self.c = Container(self.root, shared)
        self.addCleanup(self.c.stop)
        if self.c.find_leader() is None:
            self.skipTest("systemd-nspawn cannot boot a container here: " + self.c.console())
        # Until its manager answers on its bus, systemctl fails at once.
        state = {}

        def up():
            done = self.c.run("systemctl", "is-system-running", "--wait", timeout=BOOT_DEADLINE_S)
            state["last"] = (done.stdout + done.stderr).strip()
            return done.stdout.strip() in ("running", "degraded")

        if not harness.wait_until(up, BOOT_DEADLINE_S):
            self.skipTest("the container's systemd did not come up (%s): %s"
                          % (state.get("last"), self.c.console()))

    def wait_active(self, not_pid=None):
        def step():
            pid = self.c.show(UNIT, "MainPID")
            return (self.c.out("systemctl", "is-active", UNIT) == "active" and pid not in ("", "0")
                    and pid != not_pid)

        ok = harness.wait_until(step, BOOT_DEADLINE_S)
        self.assertTrue(ok, self.c.out("systemctl", "status", "--no-pager", "-l", UNIT) + "\n" +
                        self.c.out("journalctl", "--no-pager", "-u", UNIT))
        return self.c.show(UNIT, "MainPID")

    def test_package_runs_as_a_notify_service(self):
        c = self.c
        done = c.run("dpkg", "-i", SHARED + "/kvo-agent.deb")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # Type=notify: "active" only after READY=1, with the status line.
        pid = self.wait_active()
        self.assertEqual(c.out("systemctl", "is-enabled", UNIT), "enabled")
        self.assertRegex(c.show(UNIT, "StatusText"), r"^running \d+ plugin\(s\), memory scanning on$")
        status = c.out("cat", "/proc/%s/status" % pid)
        fields = dict(l.split(":", 1) for l in status.splitlines() if ":" in l)
        kvo_uid = c.out("id", "-u", "kvo")
        self.assertEqual(fields["Uid"].split()[0], kvo_uid)
        self.assertEqual(int(fields["CapEff"], 16), AGENT_CAPS)
        self.assertEqual(int(fields["CapBnd"], 16), AGENT_CAPS)
        self.assertEqual(fields["NoNewPrivs"].strip(), "1")

        # The watchdog is fed: its timestamp moves on, and nothing restarts.
        first = c.show(UNIT, "WatchdogTimestampMonotonic")
        self.assertTrue(harness.wait_until(
            lambda: c.show(UNIT, "WatchdogTimestampMonotonic") not in (first, "", "0")))
        self.assertEqual(c.show(UNIT, "NRestarts"), "0")
        self.assertEqual(c.show(UNIT, "MainPID"), pid)

        # A process of another user holding the test string: the agent, as
        # kvo with its capabilities, reads its memory.
        done = c.run("systemd-run", "--unit=kvo-planted", "-p", "User=nobody", "/usr/bin/python3",
                     SHARED + "/planted.py", *harness.TEST_PIECES)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(harness.wait_until(
            lambda: "ready" in c.out("journalctl", "--no-pager", "-o", "cat", "-u", "kvo-planted")))
        planted = c.show("kvo-planted", "MainPID")
        scan = c.run(ROOT + "/bin/kvo-ctl", "--root", ROOT, "scan-pid", planted)
        self.assertEqual(scan.returncode, 1, scan.stdout + scan.stderr)
        self.assertIn("pid %s: matched: " % planted, scan.stdout)
        self.assertIn(harness.TEST_RULE, scan.stdout)
        # The operator's check of the installed service, end to end: a
        # detection, its event and its dump.
        selftest = c.run(ROOT + "/bin/kvo-ctl", "--root", ROOT, "selftest", timeout=300)
        self.assertEqual(selftest.returncode, 0, selftest.stdout + selftest.stderr)
        self.assertIn("PASS", selftest.stdout)
        self.assertNotIn("FAIL", selftest.stdout)
        # var/ is written under ProtectSystem=strict: the scanner's log.
        self.assertEqual(c.run("test", "-s", ROOT + "/var/log/agent/mem_scan/mem_scan.log").returncode, 0)

        # An upgrade restarts it on the new files.
        done = c.run("dpkg", "-i", SHARED + "/kvo-agent.deb")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.wait_active(not_pid=pid)

        # A stop is orderly (STOPPING=1, exit 0), a purge takes the unit.
        done = c.run("systemctl", "stop", UNIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(c.show(UNIT, "Result"), "success")
        self.assertEqual(c.show(UNIT, "ExecMainStatus"), "0")
        # A remove stops a running agent and keeps settings and var/.
        self.assertEqual(c.run("systemctl", "start", UNIT).returncode, 0)
        pid = self.wait_active()
        done = c.run("dpkg", "-r", "kvo-agent")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotEqual(c.run("kill", "-0", pid).returncode, 0, "the agent still runs")
        for kept in ("config/agent.ini", "var/log/agent/mem_scan/mem_scan.log"):
            self.assertEqual(c.run("test", "-f", ROOT + "/" + kept).returncode, 0, kept)
        shutil.rmtree(os.path.join(self.root, "etc/systemd/system", UNIT + ".d"))
        done = c.run("dpkg", "-P", "kvo-agent")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotEqual(c.run("systemctl", "cat", UNIT).returncode, 0)
        self.assertNotEqual(c.run("test", "-e", ROOT).returncode, 0)


if __name__ == "__main__":
    unittest.main()
