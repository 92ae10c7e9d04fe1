#!/usr/bin/env python3
"""Runs every command bench/README.md gives, as written, in its smoke mode (PAL_BENCH_SMOKE=1,
the given build as it is), and asks every benchmark program for --help and with an option it
does not know: the help must succeed, the unknown option must be refused.

    readme_commands.py --build FOLDER

Exit 0 when all held, 1 when one failed, 77 (skipped) when not root: the benchmarks' own
runs need network namespaces; the --help checks ran all the same."""
import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def readme_commands(text):
    """The command lines of the README's indented blocks (comments taken off) and the
    benchmark programs its sections name."""
    commands, programs = [], []
    for line in text.splitlines():
        if line.startswith("    ") and not line.startswith("     "):
            cmd = line.split("#", 1)[0].strip()
            if cmd.startswith(("bash bench/", "python3 bench/")):
                commands.append(cmd)
        for m in re.finditer(r"`(?:build/bench/bin/(bench_\w+)|python3 bench/(\w+))[^`]*`", line):
            name = m.group(1) or m.group(2)
            if name not in programs:
                programs.append(name)
    return commands, programs


def run(argv, env, timeout):
    try:
        p = subprocess.run(argv, cwd=ROOT, env=env, capture_output=True, text=True, timeout=timeout)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        return None, "", "timed out after %d s" % timeout


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, help="the build whose programs run")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    with open(os.path.join(ROOT, "bench", "README.md")) as f:
        commands, programs = readme_commands(f.read())
    failed = []
    if not commands or not programs:
        failed.append("bench/README.md names no command or no program")
    # Named as a reader would name it: relative to the source tree when it lies there.
    rel = os.path.relpath(build, ROOT)
    env = dict(os.environ, PAL_BENCH_SMOKE="1",
               PAL_BENCH_BUILD=build if rel.startswith("..") else rel)
    print("programs: " + " ".join(programs))

    for name in programs:
        argv = ([os.path.join(build, "bin", name)] if name.startswith("bench_")
                else [sys.executable, os.path.join(ROOT, "bench", name)])
        rc, out, err = run(argv + ["--help"], env, 30)
        if rc != 0 or "usage" not in out.lower():
            failed.append("%s --help: exit %s, %s" % (name, rc, (out + err).strip()[:200]))
        rc, out, err = run(argv + ["--no-such-option"], env, 30)
        if rc != 2 or "no-such-option" not in err:
            failed.append("%s --no-such-option: exit %s (want 2 and the option named), %s"
                          % (name, rc, (out + err).strip()[:200]))

    if os.geteuid() != 0:
        for f in failed:
            print("FAILED: " + f)
        if failed:
            return 1
        print("skipped: the README's commands need root (network namespaces); --help checks passed")
        return 77
    for cmd in commands:
        # The command exactly as the README has it; only the environment makes it short.
        rc, out, err = run(["bash", "-c", cmd], env, 200)
        print("$ %s  -> exit %s" % (cmd, rc))
        if rc != 0:
            failed.append("%s: exit %s\n%s%s" % (cmd, rc, out[-1500:], err[-1500:]))
    for f in failed:
        print("FAILED: " + f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
