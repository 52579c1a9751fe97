"""The detection end to end on the Windows build, under Wine: the Windows
install tree staged with "cmake --install" of the Windows build directory
(KVO_BUILD_DIR), a Wine process holding the test string, kvo-agent.exe
under Wine with the file sink; the walk finds the string, the block is
dumped under its MD5, and the envelope and its detection event carry the
keys and values the Linux build sends.

Wine runs with the build's prefix (KVO_WINEPREFIX) and the wineserver the
ctest fixture keeps. The walk is limited to the holder's Windows pid; a
walk that passed it over as too young is followed by kvo-ctl.exe scan-all,
so no test waits for the walk timer or sleeps to age its process.

Exit code 77 (ctest: skipped) when the Windows build lacks a module the
test needs; the message names them."""

import hashlib
import json
import os
import subprocess
import sys
import unittest

import harness

TEST_RULE, PIECES = harness.TEST_RULE, harness.TEST_PIECES
SKIP = 77
NEEDED = ("bin/kvo-agent.exe", "bin/kvo-ctl.exe", "bin/kvo_mem_scan.30.dll", "bin/mdengine.dll",
          "bin/kvo_module_switch.1.dll", "bin/kvo_cap_process.4.dll",
          "bin/kvo_host_state.3.dll", "bin/kvo_upload2mgr.2.dll",
          "bin/kvo_file_upload.30.dll", "config/mmdt.db")
HOLDER = os.path.join(harness.build_dir(), "tests", "e2e", "kvo_e2e_holder.exe")


def wine_env():
    env = dict(os.environ)
    env["WINEDEBUG"] = "-all"
    env["WINEPREFIX"] = os.environ.get("KVO_WINEPREFIX",
                                       os.path.join(harness.build_dir(), "wineprefix"))
    return env


def wine(*args, **kw):
    return subprocess.Popen([os.environ.get("KVO_WINE", "wine"), *args], env=wine_env(),
                            stdin=subprocess.DEVNULL, **kw)


def windows_path(path):
    """The Wine path of a host path (drive Z: is the host's root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WindowsDetection(unittest.TestCase):
    def setUp(self):
        self.tree = harness.Tree(self.id())
        self.addCleanup(self.tree.cleanup)
        missing = [m for m in NEEDED if not os.path.exists(self.tree.file(m))]
        if not os.path.exists(HOLDER):
            missing.append(HOLDER)
        if missing:
            print("the Windows build lacks: " + ", ".join(missing), file=sys.stderr)
            sys.stderr.flush()
            os._exit(SKIP)
        self.procs = []
        self.addCleanup(self.stop_all)
        # The harness's waits ask kvo-ctl; here it is the Windows one.
        self.tree.ctl = self.ctl

    def ctl(self, *args, timeout=harness.DEADLINE_S * 2):
        return subprocess.run([os.environ.get("KVO_WINE", "wine"), self.tree.file("bin/kvo-ctl.exe"),
                               *args], env=wine_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()

    def start_holder(self):
        p = wine(HOLDER, *PIECES, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        line = p.stdout.readline().split()
        self.assertEqual(line[:1], ["ready"], line)
        return p, int(line[1])

    def start_agent(self):
        err = open(self.tree.file("agent.stderr"), "w")
        self.addCleanup(err.close)
        p = wine(self.tree.file("bin/kvo-agent.exe"), stdout=subprocess.DEVNULL, stderr=err)
        self.procs.append(p)
        return p

    def agent_stderr(self):
        with open(self.tree.file("agent.stderr"), errors="replace") as f:
            return f.read()

    def dumps(self):
        d = self.tree.file("var/mem_block")
        return {n: os.path.join(d, n) for n in os.listdir(d)
                if os.path.isfile(os.path.join(d, n)) and len(n) == 32}

    def start_scanning_agent(self, win_pid):
        """The agent with the walk limited to win_pid, once its scanner runs."""
        self.tree.set_ini("agent.ini", "agent", "log_level", "3")
        self.tree.set_ini("mem_scan.ini", "config", "process_live_time", "1")
        self.tree.set_ini("mem_scan.ini", "config", "walk_pid_tree", str(win_pid))
        self.tree.set_ini("mem_trojans_conf.ini", "config", "scan_interval_time", "0")
        agent = self.start_agent()
        self.assertTrue(self.tree.wait_for_log(harness.STARTED),
                        "no start line; agent stderr:\n" + self.agent_stderr())
        return agent

    def test_walk_finds_the_string_dumps_the_block_and_reports_it(self):
        holder, win_pid = self.start_holder()
        agent = self.start_scanning_agent(win_pid)
        self.assertTrue(self.tree.wait_old_enough([win_pid]), self.agent_stderr())

        def reports():
            return [(env, ev) for env, ev in harness.reported_events(self.tree.log_lines())
                    if ev.get("process_id") == win_pid and ev.get("revalidation") == 0]
        found = harness.wait_until(reports, timeout=harness.DEADLINE_S * 4)
        self.assertTrue(found, "no report of pid %d; agent stderr:\n%s\nlog tail:\n%s"
                        % (win_pid, self.agent_stderr(), "\n".join(self.tree.log_lines()[-40:])))
        self.assertIsNone(agent.poll())
        env, ev = found[0]

        # The envelope, as the Linux build sends it.
        harness.check_detection_envelope(self, env, ev)
        self.assertGreater(ev["process_stime"], 0)
        self.assertTrue(ev["process_path"].lower().endswith("kvo_e2e_holder.exe"),
                        ev["process_path"])
        with open(HOLDER, "rb") as f:
            self.assertEqual(ev["process_md5"].lower(), hashlib.md5(f.read()).hexdigest())
        mem_block = windows_path(self.tree.file("var/mem_block")).lower()
        self.assertTrue(ev["dump_path"].lower().rstrip("\\/") == mem_block, ev["dump_path"])

        # The matched block, in a file named by the MD5 of its bytes.
        rules = [r for r in ev["rules"] if r["rule_id"] == TEST_RULE]
        self.assertEqual(len(rules), 1, ev["rules"])
        dumps = self.dumps()
        self.assertIn(rules[0]["mem_block_md5"], dumps)
        with open(dumps[rules[0]["mem_block_md5"]], "rb") as f:
            data = f.read()
        self.assertEqual(hashlib.md5(data).hexdigest(), rules[0]["mem_block_md5"])
        self.assertIn("".join(PIECES).encode(), data)

        # The file sink holds the same envelope.
        def sunk():
            try:
                with open(self.tree.file("var/upload/events.jsonl")) as f:
                    return [json.loads(l) for l in f if l.strip()]
            except (OSError, ValueError):
                return []
        delivered = harness.wait_until(
            lambda: [e for e in sunk() if json.loads(e["message"]).get("process_id") == win_pid])
        self.assertTrue(delivered, sunk())
        self.assertEqual(delivered[0]["app_name"], "zuld-windows")

        # kvo-ctl.exe over the agent's pipe: a second scan inside the
        # resend window matches and is not reported again; the status
        # names the running agent and the walk that scanned.
        done = self.ctl("scan-pid", str(win_pid))
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)  # matched
        self.assertIn("not reported again", done.stdout)
        self.assertEqual(len(reports()), 1)
        done = self.ctl("status", "--json")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        status = json.loads(done.stdout)
        # The lock file's holder (a LockFileEx probe) and the scanner's own
        # pid agree; the start comes from GetProcessTimes.
        self.assertTrue(status["agent"]["running"], status)
        self.assertEqual(status["agent"]["pid"], status["scanner"]["agent_pid"])
        self.assertGreater(status["agent"]["started"], 0)
        self.assertTrue(status["scanning"]["on"], status["scanning"])
        self.assertEqual(status["figures_from"], "scanner")
        self.assertGreaterEqual(status["scanner"]["lifetime"]["detected"], 1)

    def test_shipped_settings_check_clean(self):
        # The settings check of the staged tree, as the agent runs it at
        # every start: Windows file names, no modes, the engine loading the
        # shipped rules.
        p = wine(self.tree.file("bin/kvo-agent.exe"), "--check-config", stdout=subprocess.PIPE,
                 stderr=subprocess.STDOUT, text=True)
        self.procs.append(p)
        out, _ = p.communicate(timeout=harness.DEADLINE_S * 2)
        self.assertEqual(p.returncode, 0, out)

    def test_selftest_passes_against_the_running_agent(self):
        holder, win_pid = self.start_holder()
        self.start_scanning_agent(win_pid)
        done = self.ctl("selftest", "--wait", str(int(harness.DEADLINE_S)),
                        timeout=harness.DEADLINE_S * 4)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("selftest: PASS", done.stdout)


if __name__ == "__main__":
    unittest.main()
