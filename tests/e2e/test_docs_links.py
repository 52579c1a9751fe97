"""Every relative link of the operator docs (README.md, docs/*.md) reaches a
file of the checkout and, with a #fragment, a heading of that page, so a
renamed heading or a moved page cannot leave a guide pointing nowhere."""

import os
import re
import unittest

import harness

FENCE = re.compile(r"^```.*?^```", re.M | re.S)
LINK = re.compile(r"\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*$", re.M)


def anchors(path):
    """The fragments a Markdown renderer gives the page's headings: lower
    case, punctuation but - and _ dropped, blanks as -, a repeated one with
    -1, -2 ..."""
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    out, seen = set(), {}
    for title in HEADING.findall(text):
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else "%s-%d" % (slug, n))
    return out


def pages():
    docs = os.path.join(harness.SOURCE_DIR, "docs")
    return [os.path.join(harness.SOURCE_DIR, "README.md")] + sorted(
        os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))


class DocsLinks(unittest.TestCase):
    def test_every_relative_link_reaches_its_file_and_heading(self):
        broken = []
        for page in pages():
            with open(page, encoding="utf-8") as f:
                text = FENCE.sub("", f.read())
            for target in LINK.findall(text):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue  # http:, mailto: ...
                path, _, fragment = target.partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                where = "%s: (%s)" % (os.path.relpath(page, harness.SOURCE_DIR), target)
                if not os.path.exists(dest):
                    broken.append(where + " no such file")
                elif fragment and dest.endswith(".md") and fragment not in anchors(dest):
                    broken.append(where + " no such heading")
        self.assertEqual(broken, [])


if __name__ == "__main__":
    unittest.main()
