#!/usr/bin/env python3
"""The layering check: every include of a project header must go to the
including folder itself or to a folder that its line in src/layers.txt names,
every folder of src/ must have a line, and the table must have no circle.

Usage: test_layers.py SOURCE_DIR [TABLE]   (TABLE: another table to check against)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE = re.compile(r'\.(c|cc|cpp|h|hpp|in)$')


def read_table(path):
    table = {}
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            folder, sep, uses = line.partition(':')
            if not sep or not re.fullmatch(r'[a-z_]+(/[a-z_]+)?', folder.strip()):
                raise SystemExit(f'{path}:{number}: not "folder: folders it may include"')
            table[folder.strip()] = set(uses.split())
    return table


def folder_of(path):
    """The folder a repository path belongs to: src/x for src/x/..., else its top folder."""
    parts = path.split('/')
    return '/'.join(parts[:2]) if parts[0] == 'src' else parts[0]


def find_circle(table):
    state = {}

    def visit(node, trail):
        state[node] = 'open'
        for used in sorted(table.get(node, ())):
            if state.get(used) == 'open':
                return trail[trail.index(used):] + [used] if used in trail else [node, used]
            if used not in state:
                found = visit(used, trail + [used])
                if found:
                    return found
        state[node] = 'done'
        return None

    for node in sorted(table):
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


def main():
    top = os.path.abspath(sys.argv[1])
    table = read_table(sys.argv[2] if len(sys.argv) > 2 else os.path.join(top, 'src', 'layers.txt'))
    problems = []

    for name in sorted(os.listdir(os.path.join(top, 'src'))):
        if os.path.isdir(os.path.join(top, 'src', name)) and f'src/{name}' not in table:
            problems.append(f'src/{name} has no line in src/layers.txt')
    for folder, uses in sorted(table.items()):
        for used in sorted(uses):
            if used not in table:
                problems.append(f'{folder} may include {used}, which has no line of its own')
    circle = find_circle(table)
    if circle:
        problems.append('the table runs in a circle: ' + ' -> '.join(circle))

    checked = 0
    for folder in sorted(table):
        for root, _, files in os.walk(os.path.join(top, folder)):
            for file in sorted(files):
                if not SOURCE.search(file):
                    continue
                path = os.path.relpath(os.path.join(root, file), top).replace(os.sep, '/')
                if folder_of(path) != folder:
                    continue
                checked += 1
                with open(os.path.join(root, file), encoding='utf-8', errors='replace') as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    included = match.group(1)
                    if '/' not in included:
                        continue  # beside the file (generated moc files)
                    target = folder_of(included)
                    if target == folder:
                        continue
                    if target not in table[folder]:
                        line = text.count('\n', 0, match.start()) + 1
                        problems.append(f'{path}:{line}: includes {included}, but {folder} may not use {target}')

    for problem in problems:
        print(problem)
    print(f'{checked} files in {len(table)} folders checked: {len(problems)} problem(s)')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
