"""kvo-ctl print-config FILE [SECTION [KEY]] on an installed tree: a file's
settings as the agent's settings reader sees them (the reader the harness's
get_ini goes through), and the files it refuses without waiting on them."""

import os
import unittest

import harness

# One file with each rule of the reader that a simpler parser gets wrong.
TEXT = ("\ufefforphan = before any section\r\n"
        "[config]\r\n"
        "; a comment\r\n"
        "# another comment\r\n"
        "mem_scan = 0 ; off\r\n"
        "  spaced   =   a b  \r\n"
        "url = http://h/p?a=b\r\n"
        "broken line without an equals sign\r\n"
        "twice = first\r\n"
        "[other]\r\n"
        "key = other's\r\n"
        "[config]\r\n"
        "twice = second\r\n"
        "empty =\r\n")


class PrintConfig(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = harness.Tree("ctl_config")
        cls.path = cls.tree.config("sample.ini")
        with open(cls.path, "w", encoding="utf-8", newline="") as f:
            f.write(TEXT)

    @classmethod
    def tearDownClass(cls):
        cls.tree.cleanup()

    def print_config(self, *args):
        return self.tree.ctl("print-config", *args)

    def test_values_as_the_agent_reads_them(self):
        cases = [
            (("config", "mem_scan"), "0 ; off"),  # no inline comments
            (("config", "spaced"), "a b"),  # names and values trimmed
            (("config", "url"), "http://h/p?a=b"),  # split at the first '='
            (("config", "twice"), "second"),  # the last one written counts
            (("config", "empty"), ""),
            (("other", "key"), "other's"),
            (("", "orphan"), "before any section"),  # the byte-order mark is no part of it
        ]
        for (section, key), value in cases:
            with self.subTest(key=key):
                done = self.print_config("sample.ini", section, key)
                self.assertEqual((done.returncode, done.stdout), (0, value + "\n"), done.stderr)
                self.assertEqual(self.tree.get_ini("sample.ini", section, key), value)
        done = self.print_config("sample.ini")
        self.assertIn("line 8 (and any later broken line) cannot be read", done.stderr)

    def test_sections_and_the_whole_file(self):
        done = self.print_config(self.path, "config")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "mem_scan = 0 ; off\nspaced = a b\nurl = http://h/p?a=b\n"
                                      "twice = second\nempty = \n")
        done = self.print_config(self.path)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout,
                         "orphan = before any section\n"
                         "\n[config]\nmem_scan = 0 ; off\nspaced = a b\nurl = http://h/p?a=b\n"
                         "twice = second\nempty = \n"
                         "\n[other]\nkey = other's\n")

    def test_what_is_not_set(self):
        for args in (("config", "missing"), ("Config", "mem_scan"), ("nowhere",),
                     ("config", "; a comment")):
            with self.subTest(args=args):
                done = self.print_config("sample.ini", *args)
                self.assertEqual((done.returncode, done.stdout), (harness.CTL_NOT_SET, ""))
                self.assertIn("not set", done.stderr)
        self.assertIsNone(self.tree.get_ini("sample.ini", "config", "missing"))

    def test_files_that_are_refused(self):
        fifo = self.tree.file("fifo.ini")
        os.mkfifo(fifo)
        big = self.tree.file("big.ini")
        with open(big, "w") as f:
            f.write("[a]\n" + "k = v\n" * (1024 * 1024 // 6 + 1))
        zero = self.tree.file("zero.ini")
        os.symlink("/dev/zero", zero)
        cases = [
            (fifo, "refused: it is a FIFO, not a regular file"),
            (big, "above the limit of 1048576 bytes"),
            (zero, "refused: it is a character device"),
            (self.tree.file("missing.ini"), "No such file or directory"),
            (self.tree.file("var"), "refused: it is a directory"),
        ]
        for path, says in cases:
            with self.subTest(path=os.path.basename(path)):
                # A FIFO with no writer would block a reader that waits on it:
                # the timeout is the test's, not a measure of speed.
                done = self.print_config(path, "a", "k")
                self.assertEqual((done.returncode, done.stdout), (harness.CTL_FILE_ERROR, ""))
                self.assertIn(says, done.stderr)
                self.assertIsNone(harness.read_ini_value(self.tree.file("bin/kvo-ctl"), path,
                                                         "a", "k"))

    def test_a_value_written_by_the_harness_reads_back(self):
        self.tree.set_ini("sample.ini", "third", "added", "x ; y")
        self.tree.set_ini("sample.ini", "config", "url", "changed")
        self.assertEqual(self.tree.get_ini("sample.ini", "third", "added"), "x ; y")
        self.assertEqual(self.tree.get_ini("sample.ini", "config", "url"), "changed")
        self.assertEqual(self.tree.get_ini("sample.ini", "config", "twice"), "second")
        with open(self.path, "w", encoding="utf-8", newline="") as f:
            f.write(TEXT)


if __name__ == "__main__":
    unittest.main()
