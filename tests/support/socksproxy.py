#!/usr/bin/python3
"""A SOCKS5 proxy on loopback for tests: it relays to loopback addresses only
and answers "host unreachable" for the names given with --unknown, so a test
can make a host name fail to resolve without any DNS traffic leaving the
machine. Prints {"port": N} once it listens; ends when its standard input closes.
"""

import argparse
import json
import socket
import struct
import sys
import threading


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def reply(sock, code):
    sock.sendall(struct.pack("!BBBB4sH", 5, code, 0, 1, b"\0\0\0\0", 0))


def serve(client, unknown):
    try:
        ver, n = recv_exact(client, 2)
        recv_exact(client, n)
        client.sendall(b"\x05\x00")
        ver, cmd, _, atyp = recv_exact(client, 4)
        if atyp == 1:
            host = socket.inet_ntoa(recv_exact(client, 4))
        elif atyp == 3:
            host = recv_exact(client, recv_exact(client, 1)[0]).decode("ascii", "replace")
        else:
            recv_exact(client, 16)
            reply(client, 8)
            return
        port = struct.unpack("!H", recv_exact(client, 2))[0]
        if cmd != 1:
            reply(client, 7)
            return
        if host.lower() in unknown:
            reply(client, 4)
            return
        address = "127.0.0.1" if host.lower() == "localhost" else host
        if not address.startswith("127."):
            reply(client, 2)  # never anywhere but loopback
            return
        upstream = socket.create_connection((address, port), timeout=10)
        upstream.settimeout(None)
        reply(client, 0)
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
        pump(client, upstream)
    except (OSError, ConnectionError, ValueError):
        pass
    finally:
        client.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--unknown", default="", help="comma-separated names that do not resolve")
    args = p.parse_args()
    unknown = {n.lower() for n in args.unknown.split(",") if n}
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def accept():
        while True:
            c, _ = server.accept()
            threading.Thread(target=serve, args=(c, unknown), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print(json.dumps({"port": server.getsockname()[1]}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
