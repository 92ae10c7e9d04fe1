#!/usr/bin/env python3
"""The lab's tear-down runs when it is interrupted: lab/lab up with the agent running is sent
a signal, and afterwards none of its namespaces, resolver folders, state or processes is left.

    teardown_test.py SIGNAL --bin DIR --lib DIR      (SIGINT or SIGTERM; exit 77: skipped)"""

import argparse
import os
import re
import select
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LAB = os.path.join(HERE, "..", "..", "..", "lab")
sys.path.insert(0, LAB)

import palisade_lab as L  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("signal", choices=["SIGINT", "SIGTERM"])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--lib", required=True)
    a = ap.parse_args()
    why = L.unavailable()
    if why:
        print("SKIPPED: lab tear-down: %s" % why)
        return 77
    p = subprocess.Popen([sys.executable, os.path.join(LAB, "lab"), "up", "--bin", a.bin, "--lib", a.lib],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    names, agent, out = [], None, []
    end = time.time() + 30
    try:
        buf = ""
        while time.time() < end and not names:
            ready, _, _ = select.select([p.stdout], [], [], max(0.0, end - time.time()))
            chunk = os.read(p.stdout.fileno(), 4096).decode("utf-8", "replace") if ready else ""
            if not chunk:
                break
            buf += chunk
            *lines, buf = buf.split("\n")
            for line in lines:
                out.append(line + "\n")
                m = re.search(r"agent started in the client \(pid (\d+)\)", line)
                if m:
                    agent = int(m.group(1))
                if line.startswith("namespaces: "):
                    names = line.split()[1:]
        if not names or not agent:
            print("".join(out))
            print("FAILED: the lab did not come up with the agent")
            return 1
        tag = names[0].rsplit("-", 1)[0]
        p.send_signal(getattr(signal, a.signal))
        rest, _ = p.communicate(timeout=30)
        out.append(rest.decode("utf-8", "replace"))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    faults = []
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    faults += ["namespace %s left" % n for n in names if n in listed]
    faults += ["/etc/netns/%s left" % n for n in names if os.path.exists("/etc/netns/" + n)]
    if os.path.exists("/run/%s-lab" % tag):
        faults.append("/run/%s-lab left" % tag)
    if L.pid_alive(agent):
        faults.append("agent process %d still runs" % agent)
    if "lab torn down" not in "".join(out):
        faults.append("the tear-down did not report")
    if faults:
        print("".join(out))
        print("FAILED: " + "; ".join(faults))
        return 1
    print("lab torn down after %s: nothing left" % a.signal)
    return 0


if __name__ == "__main__":
    sys.exit(main())
