#!/usr/bin/env python3
"""Checks that no ELF file looks for libraries in a folder the process happens to be in: an
empty or relative RUNPATH (or RPATH) entry is taken from the current folder, so root running
the program from a user's folder would load the user's library. Entries must be absolute
or start with $ORIGIN (the file's own folder).

    check_runpath.py PATH ...

Each PATH is an ELF file, a folder (searched for ELF files) or a Debian package (unpacked
into a temporary folder). Prints one line per fault; exits 1 when there is any."""

import os
import re
import subprocess
import sys
import tempfile


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def bad_entries(path):
    dynamic = subprocess.run(["readelf", "-W", "-d", path], capture_output=True, text=True).stdout
    out = []
    for kind, value in re.findall(r"\((RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic):
        for entry in value.split(":"):
            if not (entry.startswith("/") or entry.startswith("$ORIGIN") or entry.startswith("${ORIGIN}")):
                out.append("%s entry %r (of %r) is taken from the current folder" % (kind, entry, value))
    return out


def elf_files(root):
    if os.path.isfile(root):
        yield root
        return
    for folder, _, names in os.walk(root):
        for n in names:
            p = os.path.join(folder, n)
            if not os.path.islink(p) and is_elf(p):
                yield p


def check(path):
    faults, seen = [], 0
    for f in elf_files(path):
        seen += 1
        faults += ["%s: %s" % (f, b) for b in bad_entries(f)]
    return faults, seen


def main(args):
    if not args:
        print(__doc__)
        return 2
    bad = False
    for arg in args:
        if arg.endswith(".deb"):
            with tempfile.TemporaryDirectory() as d:
                subprocess.run(["dpkg-deb", "-x", arg, d], check=True)
                faults, seen = check(d)
        else:
            faults, seen = check(arg)
        for f in faults:
            print(f)
        if seen == 0:
            print("%s: no ELF file found" % arg)
        bad = bad or bool(faults) or seen == 0
        if not faults and seen:
            print("%s: %d ELF files, no run path from the current folder" % (arg, seen))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
