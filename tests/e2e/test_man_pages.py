"""The manual pages of the installed tree: each renders through man without
a warning, carries the build's version, and names every option and verb its
program's --help lists, so a page cannot drift behind its program."""

import os
import re
import subprocess
import unittest

import harness

PROGRAMS = ("kvo-agent", "kvo-ctl", "kvo-scan")
# Where help texts name their own options: on the usage line ("rescan --cmd
# TEXT"), at the start of a line of the option table with its aliases
# ("  -v, --verbose  ..."), in brackets ("[--since SEQ]"), as an alias in a description ("also
# --throttle-off"). Other dashes are words (single-process, kvo-ctl) or
# other programs' options ("as yara -s prints them").
NAME = r"--?[A-Za-z][A-Za-z0-9-]*"
TABLE_LINE = re.compile(r"^\s*(%s(?:,\s*%s)*)" % (NAME, NAME), re.M)
BRACKETED = re.compile(r"\[(%s)" % NAME)
ALIAS = re.compile(r"\balso (%s)" % NAME)
USAGE_LINE = re.compile(r"^\s*usage:(.*)$", re.M | re.I)
WORD_OPTION = re.compile(r"(?<![\w-])(%s)" % NAME)
# kvo-ctl's options that every verb's usage line repeats.
GLOBAL_OPTIONS = {"--root", "--timeout", "--help"}


def options_in(text):
    found = set(BRACKETED.findall(text)) | set(ALIAS.findall(text))
    for usage in USAGE_LINE.findall(text):
        found |= set(WORD_OPTION.findall(usage))
    for aliases in TABLE_LINE.findall(text):
        found |= set(re.findall(NAME, aliases))
    return found


def names(token, text):
    """Whether text holds token as a whole word (an option, a verb)."""
    return re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(token), text) is not None


def render(page):
    """(text, warnings) of man -l on page: plain text, wide enough that no
    line breaks inside a long option, with groff's warnings on."""
    env = dict(os.environ, LC_ALL="C", MANWIDTH="250", MAN_KEEP_FORMATTING="")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    done = subprocess.run(["man", "--warnings", "-l", page], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, env=env, timeout=harness.DEADLINE_S)
    if done.returncode != 0:
        raise AssertionError("man -l %s: exit %d: %s" % (page, done.returncode, done.stderr))
    return done.stdout, done.stderr


def section(text, title):
    """The body of a top-level section (a line of capitals at column 0)."""
    m = re.search(r"^%s\n(.*?)(?=^[A-Z][A-Z ]+\n|\Z)" % re.escape(title), text, re.M | re.S)
    return m.group(1) if m else ""


def verb_entries(verbs_text):
    """{verb: text of its entries} of the VERBS section: an entry starts at a
    tag line indented by exactly seven blanks (the .TP tags); entries nested
    below a verb (its options, its outcomes) are indented further."""
    out = {}
    verb = None
    for line in verbs_text.splitlines():
        m = re.match(r"^ {7}(\S+)", line)
        if m:
            verb = m.group(1)
        if verb is not None:
            out[verb] = out.get(verb, "") + line + "\n"
    return out


class ManPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = harness.Tree("man_pages")

    @classmethod
    def tearDownClass(cls):
        cls.tree.cleanup()

    def page(self, program):
        path = self.tree.file("share/man/man8/%s.8" % program)
        self.assertTrue(os.path.isfile(path), "%s is not installed" % path)
        return path

    def help_text(self, *args):
        done = subprocess.run([self.tree.file("bin/" + args[0]), *args[1:], "--help"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=harness.DEADLINE_S)
        self.assertEqual(done.returncode, 0, "%s --help: %s" % (" ".join(args), done.stderr))
        return done.stdout

    def version(self, program):
        done = subprocess.run([self.tree.file("bin/" + program), "--version"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=harness.DEADLINE_S)
        self.assertEqual(done.returncode, 0)
        return done.stdout.split()[-1]

    def test_pages_render_without_warnings(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                text, warnings = render(self.page(program))
                self.assertEqual(warnings, "", "groff warnings in %s.8" % program)
                head = text.splitlines()[0] if text else ""
                self.assertIn("%s(8)" % program.upper(), head)
                for title in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                              "SEE ALSO"):
                    self.assertTrue(section(text, title).strip(),
                                    "%s.8 has no %s section" % (program, title))
                self.assertIn("kvo " + self.version(program), text,
                              "%s.8 does not carry the build's version" % program)

    def test_every_option_of_the_help_is_in_the_page(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                text, _ = render(self.page(program))
                # kvo-ctl's verbs and their options have a test of their own.
                options = options_in(self.help_text(program).split("Verbs:", 1)[0])
                self.assertTrue(options, "no option found in %s --help" % program)
                body = section(text, "OPTIONS") + section(text, "SYNOPSIS")
                missing = sorted(o for o in options if not names(o, body))
                self.assertEqual(missing, [], "%s --help lists options its page's OPTIONS "
                                 "and SYNOPSIS do not name" % program)

    def test_every_verb_of_kvo_ctl_and_its_options_are_in_the_page(self):
        text, _ = render(self.page("kvo-ctl"))
        entries = verb_entries(section(text, "VERBS"))
        listed = self.help_text("kvo-ctl").split("Verbs:", 1)[-1].split("\nExit codes", 1)[0]
        verbs = re.findall(r"^  ([a-z][a-z-]*)", listed, re.M)
        self.assertIn("status", verbs, "no verbs found in kvo-ctl --help")
        for verb in verbs:
            with self.subTest(verb=verb):
                self.assertIn(verb, sorted(entries), "kvo-ctl.8 has no VERBS entry for %s" % verb)
                own = options_in(self.help_text("kvo-ctl", verb)) - GLOBAL_OPTIONS
                missing = sorted(o for o in own if not names(o, entries[verb]))
                self.assertEqual(missing, [], "kvo-ctl %s --help lists options its entry "
                                 "in kvo-ctl.8 does not name" % verb)


if __name__ == "__main__":
    unittest.main()
