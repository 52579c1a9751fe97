"""The systemd units of dist/systemd, checked by systemd's own tools:
`systemd-analyze verify` on each unit pointed at a staged tree, and
`systemd-analyze security --offline=yes` for the exposure (at most 3.0 for
the service-user variant)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

UNIT_DIR = os.path.join(harness.SOURCE_DIR, "dist", "systemd")
PACKAGE_ROOT = "/opt/kvo"
# Exposure allowed per unit.
LIMITS = {"kvo-agent.service": 3.0, "kvo-agent-root.service": 3.0}


def unit_text(name):
    with open(os.path.join(UNIT_DIR, name)) as f:
        return f.read()


def settings(text):
    """The unit's assignments as {key: [values...]} (comments dropped)."""
    out = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";", "[")):
            continue
        key, _, value = line.partition("=")
        out.setdefault(key.strip(), []).append(value.strip())
    return out


class Units(unittest.TestCase):
    def setUp(self):
        if harness.program("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed (scripts/setup-deps.sh installs systemd)")

    def test_verify_passes_on_a_staged_tree(self):
        # verify checks that ExecStart names an executable: the units are
        # pointed at a staged tree in place of /opt/kvo.
        with harness.Tree(self.id()) as tree:
            folder = tempfile.mkdtemp(prefix="units-")
            paths = []
            for name in LIMITS:
                path = os.path.join(folder, name)
                with open(path, "w") as f:
                    f.write(unit_text(name).replace(PACKAGE_ROOT, tree.path))
                paths.append(path)
            done = subprocess.run(["systemd-analyze", "verify", *paths], capture_output=True, text=True)
            # Any line is a complaint; verify also exits 0 on some of them.
            self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
            shutil.rmtree(folder)

    def test_security_exposure_within_limit(self):
        for name, limit in LIMITS.items():
            done = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                                   os.path.join(UNIT_DIR, name)], capture_output=True, text=True)
            m = re.search(r"Overall exposure level for %s: (\d+\.\d+)" % re.escape(name), done.stdout)
            self.assertIsNotNone(m, done.stdout + done.stderr)
            self.assertLessEqual(float(m.group(1)), limit, "%s:\n%s" % (name, done.stdout))

    def test_what_the_agent_needs_is_left_open(self):
        # The hardening must not take what scanning needs: the capabilities
        # (user variant), var/ writable, the network, /proc of every process.
        user = settings(unit_text("kvo-agent.service"))
        root = settings(unit_text("kvo-agent-root.service"))
        caps = {"CAP_SYS_PTRACE", "CAP_DAC_READ_SEARCH"}
        self.assertEqual(set(user["AmbientCapabilities"][0].split()), caps)
        self.assertEqual(set(user["CapabilityBoundingSet"][0].split()), caps)
        self.assertEqual(user["User"], ["kvo"])
        self.assertNotIn("User", root)
        self.assertLessEqual(caps, set(root["CapabilityBoundingSet"][0].split()))
        for s in (user, root):
            self.assertEqual(s["ExecStart"], [PACKAGE_ROOT + "/bin/kvo-agent --root " + PACKAGE_ROOT])
            self.assertEqual(s["Type"], ["notify"])
            self.assertEqual(s["ReadWritePaths"], [PACKAGE_ROOT + "/var"])
            self.assertEqual(s["ProtectSystem"], ["strict"])
            self.assertEqual(s["ProtectHome"], ["read-only"])
            families = set(s["RestrictAddressFamilies"][0].split())
            self.assertLessEqual({"AF_UNIX", "AF_INET", "AF_INET6"}, families)
            # Hiding other processes would hide what is scanned.
            self.assertNotIn("ProtectProc", s)
            self.assertNotIn("ProcSubset", s)
            self.assertNotIn("PrivateUsers", s)
            self.assertNotIn("PrivateNetwork", s)
            self.assertIn("network-online.target", s["Wants"][0].split())
            self.assertIn("network-online.target", s["After"][0].split())
            # The stop must fit in systemd's patience: stop_timeout is 30 s.
            self.assertGreater(int(s["TimeoutStopSec"][0]), 30)


if __name__ == "__main__":
    unittest.main()
