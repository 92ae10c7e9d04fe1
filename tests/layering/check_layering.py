#!/usr/bin/env python3
"""Checks every #include of the tree against the layering that docs/ARCHITECTURE.md draws.

The rules are the table under "## The layering" there (layer or room | may include), and the
includes not held yet the table after it (file | includes | held once): the document is the
only place they are written, so the two cannot drift. An include breaks the layering when the
file it names lies in no folder that the including file's row may include. A row names its
folders in its first column; a file belongs to the row of the longest folder that holds it.
In the second column `itself` is the row's own folders, `anything` every file, and a name in
backquotes a folder (ending in /, with everything below it) or a file (* within one name).

The document's own words are held to the tree too: every path it names from a top folder
(runtime/os/os.h, agent/, trigger_watch.* as a pattern) is there; a placeholder such as
cmd_<name>.cc is no path.

Usage: check_layering.py [--root DIR] [--rules FILE]; exit 0 when every include keeps to the
table, 1 when one does not or the tables cannot be read, each problem on a line of its own.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp")
# The folders the compiler searches after the including file's own (CMakeLists.txt:
# include_directories), in its order.
SEARCH_PATH = ("", "platform")
RULES_HEADING = "## The layering"
RULES_HEADER = ("layer or room", "may include")
PENDING_HEADER = ("file", "includes", "held once")
PATH = re.compile(r"(?<![\w./<>-])((?:[\w.-]+/)+[\w.*-]*)(?![\w<>/])")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
CODE = re.compile(r"`([^`]+)`")
ALLOWED = re.compile(r"`([^`]+)`|\b(itself|anything)\b")


class Row:
    def __init__(self, text, folders, allowed, said, anything, line):
        self.text = text          # the first column as written, to name the rule
        self.folders = folders    # each ending in /
        self.allowed = allowed    # patterns: "dir/" or a file name with *
        self.said = said          # the second column's names, in its order
        self.anything = anything
        self.line = line

    def may_include(self, path):
        return self.anything or any(matches(p, path) for p in self.allowed)

    def rule(self):
        return f"{self.text} may include only {', '.join(self.said)}"


def matches(pattern, path):
    if pattern.endswith("/"):
        return path.startswith(pattern)
    return re.fullmatch("[^/]*".join(re.escape(p) for p in pattern.split("*")), path) is not None


def table_rows(lines, start):
    """The cells of the markdown table whose header begins at lines[start]."""
    rows = []
    for n in range(start + 2, len(lines)):
        line = lines[n].strip()
        if not line.startswith("|"):
            break
        rows.append((n + 1, [c.strip() for c in line.strip("|").split("|")]))
    return rows


def find_table(lines, header, begin):
    for n in range(begin, len(lines)):
        cells = [c.strip().lower() for c in lines[n].strip().strip("|").split("|")]
        if lines[n].lstrip().startswith("|") and tuple(cells) == header:
            return n
    return None


def read_rules(path):
    """(rows, pending, problems) from the document; pending maps (file, include) to its line."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        return [], {}, [f"{path}: cannot be read: {e.strerror}"]
    name = os.path.basename(path)
    begin = next((n for n, l in enumerate(lines) if l.strip() == RULES_HEADING), None)
    if begin is None:
        return [], {}, [f"{name}: no heading \"{RULES_HEADING}\", so no rules to check against"]
    at = find_table(lines, RULES_HEADER, begin)
    if at is None:
        return [], {}, [f"{name}: no table \"| {' | '.join(RULES_HEADER)} |\" under \"{RULES_HEADING}\""]
    rows, problems, owner = [], [], {}
    for line, cells in table_rows(lines, at):
        if len(cells) != 2:
            problems.append(f"{name}:{line}: a row of the layering needs two columns")
            continue
        folders = CODE.findall(cells[0])
        bad = [f for f in folders if not f.endswith("/")]
        if not folders or bad:
            problems.append(f"{name}:{line}: the first column names folders, each ending in /")
            continue
        for f in folders:
            if f in owner:
                problems.append(f"{name}:{line}: {f} is already the row of line {owner[f]}")
            owner[f] = line
        allowed, said, anything = [], [], False
        for m in ALLOWED.finditer(cells[1]):
            said.append(m.group(0).strip("`"))
            if m.group(1):
                allowed.append(m.group(1))
            elif m.group(2) == "itself":
                allowed += folders
            else:
                anything = True
        text = re.sub(r"\s+", " ", cells[0].replace("`", "")).strip()
        rows.append(Row(text, folders, allowed, said, anything, line))
    if not rows and not problems:
        problems.append(f"{name}:{at + 1}: the layering's table has no rows")
    pending = {}
    at = find_table(lines, PENDING_HEADER, begin)
    if at is not None:
        for line, cells in table_rows(lines, at):
            names = [CODE.findall(c) for c in cells[:2]]
            if len(cells) != 3 or [len(n) for n in names] != [1, 1]:
                problems.append(f"{name}:{line}: a row of the includes not held yet names one file and one include")
                continue
            pending[(names[0][0], names[1][0])] = line
    return rows, pending, problems


def named_paths_exist(root, rows, pending, name):
    problems = []
    for row in rows:
        for p in dict.fromkeys(row.folders + row.allowed):
            if not exists(root, p):
                problems.append(f"{name}:{row.line}: names {p}, which is not in the tree")
    for (f, _), line in pending.items():
        if not os.path.isfile(os.path.join(root, f)):
            problems.append(f"{name}:{line}: names {f}, which is not in the tree")
    return problems


def exists(root, p):
    if "*" not in p:
        return os.path.exists(os.path.join(root, p))
    d = os.path.dirname(p)
    return os.path.isdir(os.path.join(root, d)) and any(matches(p, os.path.join(d, e).replace(os.sep, "/"))
                                                        for e in os.listdir(os.path.join(root, d)))


def paths_in_prose(root, rules):
    """The paths the document names from a top folder of the tree that are not in it."""
    name, problems = os.path.basename(rules), []
    tops = {e for e in os.listdir(root) if os.path.isdir(os.path.join(root, e))}
    with open(rules, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            for m in PATH.finditer(line):
                p = m.group(1).rstrip(".,:;")
                if p.split("/")[0] in tops and not exists(root, p):
                    problems.append(f"{name}:{n}: names {p}, which is not in the tree")
    return problems


def sources(root):
    for top, dirs, files in os.walk(root):
        # Build trees (a preset's build/NAME, or any folder CMake configured) and hidden ones.
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and not (top == root and d == "build")
                         and not os.path.exists(os.path.join(top, d, "CMakeCache.txt")))
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(top, f), root).replace(os.sep, "/")


def resolve(root, including, kind, name):
    """The tree's file an include names, as the compiler finds it; None when outside the tree."""
    here = os.path.dirname(including)
    for base in ((here,) if kind == '"' else ()) + SEARCH_PATH:
        p = os.path.normpath(os.path.join(base, name)).replace(os.sep, "/")
        if not p.startswith("../") and os.path.isfile(os.path.join(root, p)):
            return p
    return None


def row_of(rows, path):
    best = None
    for row in rows:
        for f in row.folders:
            if path.startswith(f) and (best is None or len(f) > len(best[1])):
                best = (row, f)
    return best[0] if best else None


def check(root, rules):
    """(problems, number of includes checked)."""
    rows, pending, problems = read_rules(rules)
    if problems:
        return problems, 0
    name = os.path.basename(rules)
    problems = named_paths_exist(root, rows, pending, name) + paths_in_prose(root, rules)
    seen_pending, count = set(), 0
    for path in sources(root):
        row = row_of(rows, path)
        if row is None:
            problems.append(f"{path}: is in no layer of the table in {name}")
            continue
        try:
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read().split("\n")
        except OSError as e:
            problems.append(f"{path}: cannot be read: {e.strerror}")
            continue
        for n, line in enumerate(text, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, wanted = m.groups()
            target = resolve(root, path, kind, wanted)
            if target is None:
                if kind == '"':
                    problems.append(f"{path}:{n}: includes \"{wanted}\", which is not in the tree")
                continue
            count += 1
            if row.may_include(target):
                continue
            if (path, target) in pending:
                seen_pending.add((path, target))
                continue
            problems.append(f"{path}:{n}: includes {target}: {row.rule()} ({name}, line {row.line})")
    for key, line in sorted(pending.items(), key=lambda kv: kv[1]):
        if key not in seen_pending:
            problems.append(f"{name}:{line}: {key[0]} no longer includes {key[1]} against the layering: "
                            "the rule holds, take the row out of the includes not held yet")
    return problems, count


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")),
                        help="the source tree (default: the one this script is in)")
    parser.add_argument("--rules", help="the document with the table (default: ROOT/docs/ARCHITECTURE.md)")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    rules = args.rules or os.path.join(root, "docs", "ARCHITECTURE.md")
    problems, count = check(root, rules)
    for p in problems:
        print(p)
    if problems:
        print(f"the layering is broken: {len(problems)} problem(s)")
        return 1
    print(f"the layering holds: {count} includes checked against {os.path.relpath(rules, root)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
