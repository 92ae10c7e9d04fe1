#!/usr/bin/env python3
"""Bounded ICMP echo, run inside a lab namespace: echo.py DEST COUNT WAIT_S [--times]
Sends at most COUNT requests, each waiting WAIT_S for its reply; prints how many were
answered and, with --times, each answered round trip in milliseconds."""

import os
import select
import socket
import struct
import sys
import time


def checksum(b):
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def main():
    dest, count, wait_s = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    times = "--times" in sys.argv[4:]
    count = max(0, min(count, 100))
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    ident = os.getpid() & 0xFFFF
    rtts = []
    for seq in range(1, count + 1):
        hdr = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + b"lab-echo"
        pkt = struct.pack("!BBHHH", 8, 0, checksum(hdr), ident, seq) + b"lab-echo"
        start = time.monotonic()
        try:
            s.sendto(pkt, (dest, 0))
        except OSError:
            time.sleep(wait_s)
            continue
        end = start + wait_s
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([s], [], [], left)
            if not r:
                break
            data = s.recv(1500)
            ihl = (data[0] & 0x0F) * 4
            typ, _, _, rid, rseq = struct.unpack("!BBHHH", data[ihl:ihl + 8])
            if typ == 0 and rid == ident and rseq == seq:
                rtts.append((time.monotonic() - start) * 1000.0)
                break
        if seq < count:
            time.sleep(0.05)
    print(" ".join([str(len(rtts))] + (["%.3f" % t for t in rtts] if times else [])))


if __name__ == "__main__":
    main()
