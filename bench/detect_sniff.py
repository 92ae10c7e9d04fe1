#!/usr/bin/env python3
"""Run inside the client's namespace by bench/detect_latency: prints, one line each as it
happens, "req TIME" for each ICMP echo request to the given address leaving on the given link
and "rep TIME" for each echo reply from it arriving (epoch seconds, the kernel's stamps).
Ends when its output is closed or after max_s seconds."""

import socket
import struct
import sys
import time

PACKET_OUTGOING = 4
ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
SO_TIMESTAMPNS = 35  # Linux; also the control message type


def main():
    dev, addr, max_s = sys.argv[1], socket.inet_aton(sys.argv[2]), float(sys.argv[3])
    # Only a tap of every protocol sees what the machine itself sends.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)  # the kernel's send time, not our wake-up
    s.bind((dev, 0))
    s.settimeout(1.0)
    end = time.time() + max_s
    while time.time() < end:
        try:
            data, anc, _, where = s.recvmsg(2048, 64)
        except socket.timeout:
            continue
        t = time.time()
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                sec, nsec = struct.unpack("qq", value[:16])
                t = sec + nsec / 1e9
        if where[1] != ETH_P_IP or len(data) < 28 or data[9] != 1:
            continue
        kind = data[(data[0] & 0x0F) * 4]
        if where[2] == PACKET_OUTGOING and kind == 8 and data[16:20] == addr:
            line = "req %.6f" % t
        elif where[2] != PACKET_OUTGOING and kind == 0 and data[12:16] == addr:
            line = "rep %.6f" % t
        else:
            continue
        try:
            print(line, flush=True)
        except BrokenPipeError:
            return


if __name__ == "__main__":
    main()
