"""The operator's programs say what they did: --version on each of them,
and kvo-ctl scan-pid waiting for the scan's outcome and printing it with an
exit status."""

import os
import re
import subprocess
import unittest

import harness

# The build's version as CMake gave it (project(... VERSION ...)).
def build_version():
    with open(os.path.join(harness.build_dir(), "generated", "kvo_version.h")) as f:
        return re.search(r'#define KVO_VERSION "([^"]+)"', f.read()).group(1)


class Version(unittest.TestCase):
    def test_every_program_prints_its_version(self):
        version = build_version()
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        with harness.Tree("ctl_version") as tree:
            for name in ("kvo-agent", "kvo-ctl", "kvo-scan"):
                with self.subTest(program=name):
                    done = subprocess.run([tree.file("bin/" + name), "--version"],
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          text=True, timeout=harness.DEADLINE_S)
                    self.assertEqual((done.returncode, done.stdout, done.stderr),
                                     (0, "%s %s\n" % (name, version), ""))


if __name__ == "__main__":
    unittest.main()
