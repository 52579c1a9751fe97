"""Processes whose files were replaced on disk, as a package upgrade does
(a new file renamed over the old one, so the process maps a deleted inode):
kvo-scan does not report the images of files the process's package database
lists, and still reports the image of a deleted file no package lists.

Each victim runs in a mount namespace of its own with a private directory
bound on /var/lib/dpkg, so it sees a package database written by this test
while the host's stays untouched (the engine reads it through
/proc/PID/root). The images are copies of the build's sleeper and of the
host's libc, replaced by files of other content."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

UNSHARE = harness.program("unshare")
LIBC = "/usr/lib/x86_64-linux-gnu/libc.so.6"


def mapped(pid, path):
    try:
        with open("/proc/%d/maps" % pid) as f:
            return any(line.rstrip("\n").endswith(path) for line in f)
    except OSError:
        return False


def replace_by_rename(path):
    """Writes a file of other content beside path and renames it over."""
    with open(path, "rb") as f:
        data = f.read()
    new = path + ".dpkg-new"
    with open(new, "wb") as f:
        f.write(data + b"\0another version\0")
    os.chmod(new, 0o755)
    os.rename(new, path)


@unittest.skipUnless(os.geteuid() == 0 and UNSHARE and os.path.exists(LIBC),
                     "needs root, unshare(1) and the host's libc")
class UpgradedImages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = harness.Tree("upgraded_images")

    @classmethod
    def tearDownClass(cls):
        cls.tree.cleanup()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kvo-upgraded-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.children = harness.Children()
        self.addCleanup(self.children.stop)

    def scan(self, pid):
        return harness.scan_rule_ids(self.tree, pid)

    def start_victim(self, work, listed):
        """Runs a copy of the sleeper, with a copy of libc, in a namespace
        whose package database lists the paths in listed; its pid once both
        copies are mapped."""
        os.makedirs(work)
        db = os.path.join(work, "dpkg")
        os.makedirs(os.path.join(db, "info"))
        with open(os.path.join(db, "info", "victim.list"), "w") as f:
            f.write("/.\n" + "".join(os.path.join(work, name) + "\n" for name in listed))
        program = os.path.join(work, "program")
        shutil.copy(harness.sleeper(), program)
        libs = os.path.join(work, "lib")
        os.makedirs(libs)
        shutil.copy(LIBC, os.path.join(libs, "libc.so.6"))
        script = ("mount --make-rprivate / && mount --bind \"$1\" /var/lib/dpkg && "
                  "LD_LIBRARY_PATH=\"$2\" exec \"$3\" 600")
        p = self.children.start([UNSHARE, "-m", "sh", "-c", script, "sh", db, libs, program], ready=False)
        libc = os.path.join(libs, "libc.so.6")
        self.assertTrue(harness.wait_until(lambda: mapped(p.pid, program) and mapped(p.pid, libc)),
                        "the victim did not start")
        for path in (program, libc):
            replace_by_rename(path)
        self.assertTrue(harness.wait_until(lambda: mapped(p.pid, program + " (deleted)")))
        return p.pid

    def test_replaced_package_files_are_not_reported_unlisted_ones_are(self):
        # (what, paths the database lists, rules reported)
        cases = [
            ("program and libc of a package", ["program", "lib", "lib/libc.so.6"], set()),
            ("libc of a package, program dropped", ["lib/libc.so.6"], {"KVO-FILELESS-ELF-0001"}),
            ("nothing listed", [], {"KVO-FILELESS-ELF-0001"}),
        ]
        for n, (what, listed, reported) in enumerate(cases):
            with self.subTest(what):
                pid = self.start_victim(os.path.join(self.work, "case%d" % n), listed)
                status, ids, text = self.scan(pid)
                self.assertEqual((status, ids), (1 if reported else 0, reported), text)


if __name__ == "__main__":
    unittest.main()
