"""The configuration reference names every key the installed settings files
ship (set or commented out), under the heading of its file, so a key added
to a file cannot go undocumented."""

import glob
import os
import re
import unittest

import harness

REFERENCE = os.path.join(harness.SOURCE_DIR, "docs", "configuration.md")
# "key = value", also commented out ("; key = value"): the shipped files
# name optional keys that way. Prose in comments has no "word =" at its start.
KEY_LINE = re.compile(r"^\s*[;#]?\s*([a-z_][a-z0-9_]*)\s*=", re.M)
SECTION_LINE = re.compile(r"^\s*[;#]?\s*\[([A-Za-z0-9_]+)\]\s*$", re.M)
# The white list's numbered keys (cmdline0, process_path0, ...) are
# described by their pattern.
NUMBERED = re.compile(r"^(cmdline|process_path)\d+$")


def shipped_keys(path):
    """{section: [keys]} of a settings file as shipped, commented keys too."""
    out, section = {}, ""
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = SECTION_LINE.match(line)
            if m:
                section = m.group(1)
                continue
            m = KEY_LINE.match(line)
            if m and not NUMBERED.match(m.group(1)):
                out.setdefault(section, []).append(m.group(1))
    return out


def chapters_of(reference, name):
    """The text of every "## NAME..." chapter of the reference."""
    parts = re.split(r"^(?=## )", reference, flags=re.M)
    return "".join(p for p in parts if p.startswith("## " + name))


class SettingsReference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = harness.Tree("docs_settings")
        with open(REFERENCE, encoding="utf-8") as f:
            cls.reference = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tree.cleanup()

    def test_every_shipped_key_is_in_the_reference(self):
        files = sorted(glob.glob(self.tree.file("config/*.ini")))
        self.assertGreaterEqual(len(files), 8, "the tree ships fewer settings files than expected")
        for path in files:
            name = os.path.basename(path)
            with self.subTest(file=name):
                chapter = chapters_of(self.reference, name)
                self.assertTrue(chapter, "configuration.md has no \"## %s\" chapter" % name)
                for section, keys in shipped_keys(path).items():
                    if section:
                        named = "[%s]" % section in chapter or "`%s`" % section in chapter
                        self.assertTrue(named, "%s: section [%s] is not in its chapter"
                                        % (name, section))
                    missing = sorted(k for k in set(keys) if "`%s`" % k not in chapter)
                    self.assertEqual(missing, [], "%s [%s]: keys missing from its chapter"
                                     % (name, section))


if __name__ == "__main__":
    unittest.main()
