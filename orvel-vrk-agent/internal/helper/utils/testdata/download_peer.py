#!/usr/bin/env python3
"""The downloads' test peer.

serve: an HTTP (or, with --cert and --key, HTTPS) server on 127.0.0.1 that writes its
port to --port-file and answers:
  /                      the body "root"
  /any/<anything>        the body "any"
  /files/<name>          the file <name> below --root (404 when missing)
  /redirect/<n>/<rest>   redirects to /redirect/<n-1>/<rest>, and /redirect/0/<rest> to /<rest>
  /redirect-to?url=U     redirects to the address U
  /status/<code>         that status, an empty body and a Location of /
  /cut                   announces 100000 bytes, sends 1000, hangs up
  /stall                 announces 10 bytes, sends none for 30 s
  /zeros?n=N             N zero bytes (with &nolength=1: no length, body ends at hang-up)
Every answer takes its Content-Type from the query "ct" (default application/octet-stream).

archives <dir> <outside>: writes the test archives into <dir>.
"""
import argparse
import http.server
import io
import os
import socket
import ssl
import sys
import tarfile
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *args):
        pass

    def head(self, code, length, ctype):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        if length is not None:
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        ctype = query.get("ct", ["application/octet-stream"])[0]
        path = urllib.parse.unquote(url.path)
        if path == "/":
            self.head(200, 4, ctype)
            self.wfile.write(b"root")
        elif path.startswith("/any/"):
            self.head(200, 3, ctype)
            self.wfile.write(b"any")
        elif path.startswith("/files/"):
            name = os.path.join(self.root, path[len("/files/"):].rstrip("/"))
            if not os.path.isfile(name):
                self.send_error(404)
                return
            with open(name, "rb") as f:
                data = f.read()
            self.head(200, len(data), ctype)
            self.wfile.write(data)
        elif path.startswith("/redirect/"):
            count, _, rest = path[len("/redirect/"):].partition("/")
            n = int(count)
            target = "/redirect/%d/%s" % (n - 1, rest) if n > 0 else "/" + rest
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/redirect-to":
            self.send_response(302)
            self.send_header("Location", query["url"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.send_response(code)
            self.send_header("Location", "/")  # followed only by the redirect statuses
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/cut":
            self.head(200, 100000, ctype)
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path == "/stall":
            self.head(200, 10, ctype)
            self.wfile.flush()
            time.sleep(30)
        elif path == "/zeros":
            n = int(query["n"][0])
            self.head(200, None if "nolength" in query else n, ctype)
            chunk = b"\0" * 65536
            try:
                while n > 0:
                    self.wfile.write(chunk[:min(n, len(chunk))])
                    n -= min(n, len(chunk))
            except OSError:
                pass
        else:
            self.send_error(404)


def serve(args):
    Handler.root = args.root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


def member(name, kind=tarfile.REGTYPE, data=b"", mode=0o644, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, io.BytesIO(data) if kind == tarfile.REGTYPE else None


def write(path, members, gz=False):
    with tarfile.open(path, "w:gz" if gz else "w", format=tarfile.GNU_FORMAT) as tar:
        for info, data in members:
            tar.addfile(info, data)


def archives(args):
    d = args.dir
    good = lambda: [
        member("d/", tarfile.DIRTYPE, mode=0o750),
        member("d/run", data=b"#!/bin/sh\necho hi\n", mode=0o755),
        member("a/./b", data=b"b"),
        member("link", tarfile.SYMTYPE, link="d/run"),
        member("dup", data=b"the first, longer content"),
        member("dup", data=b"second"),
        member("suid", data=b"s", mode=0o4755),
        member("deep/er/file", data=b"deep"),
    ]
    write(os.path.join(d, "good.tar"), good())
    write(os.path.join(d, "good.tar.gz"), good(), gz=True)
    write(os.path.join(d, "good.bin"), good(), gz=True)
    write(os.path.join(d, "plain.tgz"), good())
    for i, name in enumerate(["../etc/passwd", "a/../../b", "/etc/passwd", "a..b"]):
        write(os.path.join(d, "bad-name-%d.tar" % i), [member("ok", data=b"ok"), member(name, data=b"x")])
    write(os.path.join(d, "link-out.tar"),
          [member("lib", tarfile.SYMTYPE, link="/usr/lib"), member("lib/x", data=b"x")])
    write(os.path.join(d, "link-up.tar"),
          [member("up", tarfile.SYMTYPE, link="../.."), member("up/x", data=b"x")])
    write(os.path.join(d, "link-over.tar"),
          [member("evil", tarfile.SYMTYPE, link=args.outside), member("evil", data=b"overwritten")])
    write(os.path.join(d, "link-in.tar"),
          [member("sub/", tarfile.DIRTYPE, mode=0o755), member("alias", tarfile.SYMTYPE, link="sub"),
           member("alias/x", data=b"inside")])
    write(os.path.join(d, "specials.tar"),
          [member("f", data=b"f"), member("h", tarfile.LNKTYPE, link="f"), member("dev", tarfile.CHRTYPE),
           member("fifo", tarfile.FIFOTYPE), member("g", data=b"g")])
    write(os.path.join(d, "big.tar"), [member("small", data=b"s"), member("big", data=b"z" * 5000)])
    write(os.path.join(d, "long.tar"), [member("a/" * 50000 + "f", data=b"x")])
    with open(os.path.join(d, "garbage.tar"), "wb") as f:
        f.write(b"this is not a tar archive at all" * 40)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--root", required=True)
    s.add_argument("--port-file", required=True)
    s.add_argument("--cert")
    s.add_argument("--key")
    a = sub.add_parser("archives")
    a.add_argument("dir")
    a.add_argument("outside")
    args = p.parse_args()
    serve(args) if args.cmd == "serve" else archives(args)


if __name__ == "__main__":
    sys.exit(main())
