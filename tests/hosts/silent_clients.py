#!/usr/bin/env python3
"""Silent clients of the greeting service, for the hosts tests.

Usage: silent_clients.py hold ADDRESS PORT COUNT
         opens COUNT connections one after another, each greeted before the
         next is opened (so that a balancer's least-connections choice
         spreads them evenly), prints "held COUNT" once all are, and keeps
         them open, sending nothing, until it is ended by a signal; exits 1
         with a line on stderr when one is not greeted within 10 s
       silent_clients.py first ADDRESS PORT
         opens one connection and prints what came first within 10 s:
         "greeted", "closed" (the end of the stream, no byte), "reset" or
         "nothing"; "refused" when the connection was not made"""

import signal
import socket
import sys

GREETING = b"Welcome fair user"


def first_sight(sock):
    sock.settimeout(10)
    try:
        data = sock.recv(len(GREETING))
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return "nothing"
    if not data:
        return "closed"
    return "greeted" if GREETING.startswith(data) else "other"


def connect(address, port):
    return socket.create_connection((address, port), timeout=10)


def hold(address, port, count):
    held = []
    for i in range(count):
        sock = connect(address, port)
        seen = first_sight(sock)
        if seen != "greeted":
            print(f"silent_clients.py: connection {i + 1} of {count}: {seen}", file=sys.stderr)
            sys.exit(1)
        held.append(sock)
    print(f"held {count}", flush=True)
    while True:
        signal.pause()


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "hold":
        hold(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) == 4 and sys.argv[1] == "first":
        try:
            sock = connect(sys.argv[2], int(sys.argv[3]))
        except OSError:
            print("refused")
            return
        print(first_sight(sock))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
