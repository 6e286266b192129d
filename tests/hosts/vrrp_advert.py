#!/usr/bin/env python3
"""Sends VRRP version 3 adverts (RFC 5798) for one IPv4 address, with a
source address of the caller's choice, as a host on the same network as a
balancer can: the tests' forged adverts.

Usage: vrrp_advert.py SRC DST VRID PRIORITY ADDRESS COUNT INTERVAL_S
Needs CAP_NET_RAW (a raw socket that writes its own IP header)."""

import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def advert(src, dst, vrid, priority, address):
    # Version 3, type 1 (advertisement); one address; an advert interval
    # of 20 centiseconds, as the balancers' own.
    body = struct.pack("!BBBBH", 0x31, vrid, priority, 1, 20) + b"\0\0" + socket.inet_aton(address)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 112, len(body))
    body = body[:6] + struct.pack("!H", checksum(pseudo + body)) + body[8:]
    # The kernel fills in the header's length, identification and checksum.
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0xC0, 0, 0, 0, 255, 112, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    return header + body


def main():
    if len(sys.argv) != 8:
        sys.exit(__doc__)
    src, dst, vrid, priority, address, count, interval = sys.argv[1:]
    packet = advert(src, dst, int(vrid), int(priority), address)
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as sock:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
        for _ in range(int(count)):
            sock.sendto(packet, (dst, 0))
            time.sleep(float(interval))


if __name__ == "__main__":
    main()
