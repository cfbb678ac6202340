#!/usr/bin/env python3
"""A client that takes its answer slowly: one GET on a Unix socket, its answer read at
about --rate bytes a second, for --seconds at most (then it hangs up). Prints what it
read and whether the answer was whole.

    bench/slow_reader.py --socket run/orvel-edge/audit.sock --path '/audits?limit=0' \
        --rate 65536 --seconds 10
"""
import argparse
import socket
import time


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--socket", required=True)
    p.add_argument("--path", required=True)
    p.add_argument("--rate", type=int, default=65536, help="bytes a second")
    p.add_argument("--seconds", type=float, default=10)
    a = p.parse_args()

    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # A small receive buffer, so that the kernel does not take the answer for us.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.connect(a.socket)
    s.sendall(f"GET {a.path} HTTP/1.1\r\nHost: _\r\nConnection: close\r\n\r\n".encode())
    step = 0.05
    chunk = max(1, int(a.rate * step))
    start = time.monotonic()
    got = 0
    whole = False
    s.settimeout(1)
    while time.monotonic() - start < a.seconds:
        t = time.monotonic()
        try:
            data = s.recv(chunk)
        except socket.timeout:
            continue
        if not data:
            whole = True
            break
        got += len(data)
        time.sleep(max(0.0, step - (time.monotonic() - t)))
    s.close()
    elapsed = time.monotonic() - start
    print(f"slow reader: {got} bytes in {elapsed:.1f} s ({got / max(elapsed, 1e-9) / 1024:.0f} KB/s), "
          f"{'answer whole' if whole else 'hung up before the end'}")


if __name__ == "__main__":
    main()
