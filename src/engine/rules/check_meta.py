#!/usr/bin/env python3
"""check_meta.py RULE_SOURCE...: refuses rules whose meta values have the
wrong type for the engine's detection record, before yarac compiles them.

yarac accepts any meta value, and the engine would replace a wrong one by its
default (a score given as text becomes 5), so the build stops here instead.
Every rule needs the keys id, name, type, score, version and description;
own_image_exempt, where given, is true or false;
one message per fault, "FILE:LINE: rule NAME: ...", exit status 1 on any."""

import re
import sys

TEXT = re.compile(r'^"(?:[^"\\]|\\.)*"$')
INTEGER = re.compile(r'^-?(?:0x[0-9a-fA-F]+|[0-9]+)$')
REQUIRED = ("id", "name", "type", "score", "version", "description")


def kind(value):
    if TEXT.match(value):
        return "text"
    if INTEGER.match(value):
        return "integer"
    if value in ("true", "false"):
        return "boolean"
    return "unknown"


def check_value(key, value):
    """None when the value fits the key, else what is wrong."""
    k = kind(value)
    if key in ("id", "name"):
        if k != "text" or value == '""':
            return "must be non-empty text, got %s %s" % (k, value)
        if key == "id" and len(value) - 2 > 39:
            return "must be at most 39 characters"
    elif key == "description":
        if k != "text":
            return "must be text, got %s %s" % (k, value)
    elif key == "version":
        if k not in ("text", "integer"):
            return "must be text or an integer, got %s %s" % (k, value)
    elif key == "score":
        if k != "integer":
            return "must be an integer 0..10, got %s %s" % (k, value)
        if not 0 <= int(value, 0) <= 10:
            return "must be 0..10, got %s" % value
    elif key == "own_image_exempt":
        if k != "boolean":
            return "must be true or false, got %s %s" % (k, value)
    elif key == "type":
        if k == "integer" and int(value, 0) in (1, 2):
            return None
        if k == "text" and value[1:-1].lower() in ("webmemtrojan", "hacktool"):
            return None
        return 'must be 1, 2, "webMemTrojan" or "hackTool", got %s' % value
    return None


def check_file(path):
    faults = []
    rule, rule_line, section, seen = None, 0, None, {}

    def end_rule():
        if rule is not None:
            for key in REQUIRED:
                if key not in seen:
                    faults.append("%s:%d: rule %s: meta %s is missing" % (path, rule_line, rule, key))

    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            s = line.strip()
            m = re.match(r'^(?:(?:private|global)\s+)*rule\s+(\w+)', s)
            if m:
                end_rule()
                rule, rule_line, section, seen = m.group(1), n, None, {}
                continue
            m = re.match(r'^(meta|strings|condition)\s*:', s)
            if m:
                section = m.group(1)
                continue
            if rule is None or section != "meta" or not s or s.startswith("//"):
                continue
            m = re.match(r'^(\w+)\s*=\s*("(?:[^"\\]|\\.)*"|[^\s/]+)\s*(?://.*)?$', s) or \
                re.match(r'^(\w+)\s*=\s*(.*?)\s*$', s)
            if not m:
                continue
            key, value = m.group(1), m.group(2)
            if key in seen:
                faults.append("%s:%d: rule %s: meta %s given twice (first on line %d)" %
                              (path, n, rule, key, seen[key]))
            seen[key] = n
            why = check_value(key, value)
            if why:
                faults.append("%s:%d: rule %s: meta %s %s" % (path, n, rule, key, why))
    end_rule()
    return faults


def main(paths):
    if not paths:
        print("usage: check_meta.py RULE_SOURCE...", file=sys.stderr)
        return 2
    faults = []
    for p in paths:
        faults += check_file(p)
    for f in faults:
        print(f, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
