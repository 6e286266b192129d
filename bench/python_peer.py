"""The greeting exchange served by Python's ForkingTCPServer, for comparison.

Usage: python3 python_peer.py PORT
"""
import socket
import socketserver
import sys


class Greeting(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(b"Welcome fair user\n")
        data = self.request.recv(200)
        text = data.split(b"\0", 1)[0]
        self.request.sendall(b"howdy there!\n" if b"hello" in text else b"lamer\n")


class Server(socketserver.ForkingTCPServer):
    allow_reuse_address = True
    request_queue_size = socket.SOMAXCONN
    # The default of 40 would leave the 41st idle connection waiting for a
    # handler, and the idle memory figure holds 100 of them.
    max_children = 128


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Greeting) as server:
        server.serve_forever()
