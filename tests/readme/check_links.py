#!/usr/bin/env python3
"""Checks that every relative link of the given Markdown pages resolves.

A link is `[text](target)` or `![alt](target)` outside fenced blocks and code spans. A target with
a scheme (`https:`, `mailto:`) is not checked. Otherwise its path, relative to the page's folder,
must name a file or folder of the repository, and a `#fragment` must be the anchor of one of the
page's headings as GitHub makes it: the heading's text in lower case, code marks and punctuation
other than `-` and `_` dropped, spaces made `-`, and a heading that repeats one above it given
`-1`, `-2`, ....

usage: check_links.py PAGE...
Exit status 0 when every link resolves; 1 otherwise, naming each page, line and link.
"""
import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def prose_lines(path):
    """(line number, text) of each line outside fenced blocks, code spans blanked."""
    fenced = False
    for number, line in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if not fenced:
            yield number, re.sub(r"`[^`]*`", lambda m: " " * len(m.group(0)), line)


def anchors(path):
    seen = {}
    found = set()
    fenced = False
    for line in open(path, encoding="utf-8").read().split("\n"):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        match = None if fenced else HEADING.match(line)
        if not match:
            continue
        text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", match.group(2))
        slug = re.sub(r"[^\w\- ]", "", text.replace("`", "").lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def main():
    if len(sys.argv) < 2:
        print("usage: check_links.py PAGE...", file=sys.stderr)
        return 2
    problems = 0
    links = 0
    for page in sys.argv[1:]:
        for number, line in prose_lines(page):
            for match in LINK.finditer(line):
                target = match.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue
                links += 1
                path, _, fragment = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path \
                    else page
                if not os.path.exists(resolved):
                    problems += 1
                    print(f"{page}:{number}: {target}: no {resolved}", file=sys.stderr)
                elif fragment and (not resolved.endswith(".md") or
                                   fragment not in anchors(resolved)):
                    problems += 1
                    print(f"{page}:{number}: {target}: {resolved} has no heading #{fragment}",
                          file=sys.stderr)
    print(f"{links} links in {len(sys.argv) - 1} pages, {problems} that do not resolve")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
