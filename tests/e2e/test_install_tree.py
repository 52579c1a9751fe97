"""scripts/install-tree.sh, which scripts/run-agent.sh installs the tree
with: settings an operator changed are kept, unchanged ones take the new
default, and each case is said on the terminal."""

import os
import subprocess
import tempfile
import unittest

import harness

SCRIPT = os.path.join(harness.SOURCE_DIR, "scripts", "install-tree.sh")
EDIT = "\n; the operator's edit\n"
OLD_DEFAULT = "; the default of an older build\n[config]\n"


class InstallTree(unittest.TestCase):
    def install(self, tree):
        done = subprocess.run([SCRIPT, harness.build_dir(), tree], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def read(self, path):
        with open(path) as f:
            return f.read()

    def test_edits_kept_defaults_updated(self):
        tree = os.path.join(tempfile.mkdtemp(prefix="install-tree-"), "tree")
        config = os.path.join(tree, "config")
        out = self.install(tree)
        self.assertIn("installed the default settings into " + config, out)
        shipped = {n: self.read(os.path.join(config, n)) for n in os.listdir(config) if n.endswith(".ini")}
        self.assertIn("agent.ini", shipped)

        # Nothing changed: nothing to say, nothing put beside.
        self.assertEqual(self.install(tree), "")

        # agent.ini edited; mem_scan.ini still the default of an older build
        # (as recorded then); upload.ini differs in a tree that has no record
        # of it (installed before the records were kept).
        with open(os.path.join(config, "agent.ini"), "a") as f:
            f.write(EDIT)
        for path in (os.path.join(config, "mem_scan.ini"), os.path.join(config, ".shipped", "mem_scan.ini")):
            with open(path, "w") as f:
                f.write(OLD_DEFAULT)
        with open(os.path.join(config, "upload.ini"), "a") as f:
            f.write(EDIT)
        os.remove(os.path.join(config, ".shipped", "upload.ini"))

        out = self.install(tree)
        self.assertIn("config/agent.ini: kept as you changed it; the shipped default is "
                      "config/agent.ini.default", out)
        self.assertIn("config/upload.ini: kept as you changed it", out)
        self.assertIn("config/mem_scan.ini: not changed by you, now the new default", out)
        self.assertEqual(self.read(os.path.join(config, "agent.ini")), shipped["agent.ini"] + EDIT)
        self.assertEqual(self.read(os.path.join(config, "agent.ini.default")), shipped["agent.ini"])
        self.assertEqual(self.read(os.path.join(config, "upload.ini")), shipped["upload.ini"] + EDIT)
        self.assertEqual(self.read(os.path.join(config, "mem_scan.ini")), shipped["mem_scan.ini"])
        self.assertFalse(os.path.exists(os.path.join(config, "mem_scan.ini.default")))
        # The edit stays an edit at every later install.
        self.assertNotIn("mem_scan.ini", self.install(tree))
        self.assertEqual(self.read(os.path.join(config, "agent.ini")), shipped["agent.ini"] + EDIT)


if __name__ == "__main__":
    unittest.main()
