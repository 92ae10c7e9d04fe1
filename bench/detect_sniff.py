#!/usr/bin/env python3
"""Run inside the client's namespace by bench/detect_latency: prints the time (epoch
seconds) at which each ICMP echo request to the given address leaves on the given link,
one line each, as it leaves. Ends when its output is closed or after max_s seconds."""

import socket
import sys
import time

PACKET_OUTGOING = 4
ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800


def main():
    dev, addr, max_s = sys.argv[1], socket.inet_aton(sys.argv[2]), float(sys.argv[3])
    # Only a tap of every protocol sees what the machine itself sends.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    s.bind((dev, 0))
    s.settimeout(1.0)
    end = time.time() + max_s
    while time.time() < end:
        try:
            data, where = s.recvfrom(2048)
        except socket.timeout:
            continue
        t = time.time()
        if where[2] != PACKET_OUTGOING or where[1] != ETH_P_IP or len(data) < 28 or data[9] != 1 or data[16:20] != addr:
            continue
        if data[(data[0] & 0x0F) * 4] == 8:
            try:
                print("%.6f" % t, flush=True)
            except BrokenPipeError:
                return


if __name__ == "__main__":
    main()
