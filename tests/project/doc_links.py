#!/usr/bin/env python3
"""Every relative link of the project's Markdown files names a file that exists, and a link to a
heading (file#anchor) names a heading of that file, as the Markdown renderers make its anchor."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
link = re.compile(r'\[[^\]]*\]\(([^)\s]+)\)')


def anchors(path):
    found = set()
    for line in path.read_text(encoding='utf-8').splitlines():
        m = re.match(r'#+\s+(.*)', line)
        if m:
            text = re.sub(r'[^\w\- ]', '', m.group(1).strip().lower())
            found.add(text.replace(' ', '-'))
    return found


problems = []
documents = [root / 'README.md'] + sorted((root / 'docs').glob('*.md'))
for doc in documents:
    for number, line in enumerate(doc.read_text(encoding='utf-8').splitlines(), 1):
        for target in link.findall(line):
            if re.match(r'[a-z]+:', target):
                continue
            name, _, anchor = target.partition('#')
            path = (doc.parent / name).resolve() if name else doc
            where = f'{doc.relative_to(root)}:{number}: {target}'
            if not path.exists():
                problems.append(f'{where}: no such file')
            elif anchor and path.suffix == '.md' and anchor not in anchors(path):
                problems.append(f'{where}: no such heading')
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
