#!/usr/bin/env python3
"""Checks built ELF files for their hardening: position independence (programs: type DYN
with the PIE flag), immediate binding with a read-only relocation segment (full RELRO),
the stack protector and fortified library calls: programs use __*_chk functions; where the
compiler kept its switches in the file (-frecord-gcc-switches), they show the stack
protector and an optimized build, which fortification needs.

    check_hardening.py program:PATH library:PATH ...

Prints one line per file and fault; exits 1 when any file lacks any of them."""

import os
import re
import subprocess
import sys


def readelf(flag, path):
    return subprocess.run(["readelf", "-W", flag, path], check=True, capture_output=True,
                          text=True).stdout


def faults(kind, path):
    out = []
    header = readelf("-h", path)
    dynamic = readelf("-d", path)
    segments = readelf("-l", path)
    symbols = readelf("--dyn-syms", path)
    if not re.search(r"^\s*Type:\s+DYN\b", header, re.M):
        out.append("not position-independent (ELF type is not DYN)")
    flags_1 = " ".join(re.findall(r"\(FLAGS_1\)\s+Flags:\s*(.*)", dynamic))
    flags = " ".join(re.findall(r"\(FLAGS\)\s+(.*)", dynamic))
    if kind == "program" and "PIE" not in flags_1.split():
        out.append("no PIE flag")
    if "BIND_NOW" not in flags.split() and "NOW" not in flags_1.split():
        out.append("no immediate binding (BIND_NOW)")
    if not re.search(r"^\s*GNU_RELRO\b", segments, re.M):
        out.append("no RELRO segment")
    imported = set(re.findall(r"\bUND\s+([^\s@]+)", symbols))
    if "__stack_chk_fail" not in imported:
        out.append("no stack protector (__stack_chk_fail not used)")
    fortified = sorted(s for s in imported if re.fullmatch(r"__\w+_chk", s) and s != "__stack_chk_fail")
    if kind == "program" and not fortified:
        out.append("no fortified calls (no __*_chk function used)")
    # The switches the compiler kept (-frecord-gcc-switches): fortification needs -O1 or more.
    switches = recorded_switches(path)
    if switches:
        if "-fstack-protector-strong" not in switches:
            out.append("built without -fstack-protector-strong")
        if not any(re.fullmatch(r"-O[1-3s]|-Ofast", w) for w in switches):
            out.append("built without optimization, so without fortification")
    elif kind == "library" and not fortified:
        # A library whose calls all take sizes known only at run time has no __*_chk call
        # to show; then only its recorded switches can.
        out.append("no fortified calls and no recorded switches to show how it was built")
    return out, fortified


def recorded_switches(path):
    """The compiler switches kept in .GCC.command.line, if any."""
    try:
        dump = subprocess.run(["readelf", "-W", "-p", ".GCC.command.line", path], check=True,
                              capture_output=True, text=True).stdout
    except subprocess.CalledProcessError:
        return set()
    return set(re.findall(r"(?<!\S)-\S+", dump))


def main(args):
    if not args:
        print(__doc__)
        return 2
    bad = False
    for arg in args:
        kind, _, path = arg.partition(":")
        if kind not in ("program", "library") or not path:
            print("bad argument: " + arg)
            return 2
        name = path.rsplit("/", 1)[-1]
        if not os.path.isfile(path):
            print("%s: not built (%s)" % (name, path))
            bad = True
            continue
        problems, fortified = faults(kind, path)
        if problems:
            bad = True
            for p in problems:
                print("%s: %s" % (name, p))
        else:
            print("%s: hardened (%d fortified functions)" % (name, len(fortified)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
