#!/usr/bin/env python3
"""vrk-cloud: a test stand-in for the VRK cloud's HTTPS service (never installed on a device).

  vrk-cloud certs --dir DIR [--server-name NAME ...]
  vrk-cloud serve --dir DIR [--host 127.0.0.1] [--port 0] [--server-name NAME ...]
                  [--email E --password P] [--token T]
                  [--broker-host H] [--broker-port N] [--node-id ID]

See README.md beside this file for the files in DIR, the endpoints and the scripted answers.
"""
import argparse
import datetime
import http.server
import ipaddress
import json
import os
import secrets
import socketserver
import ssl
import sys
import threading
import time
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID, ObjectIdentifier

# The subject attribute in which an enrolment certificate names the device.
PERSONAL_SIGNATURE = ObjectIdentifier("0.9.2342.19200300.100.1.53")

ENDPOINTS = {
    "/api/vrk/login": "login",
    "/api/v1/devices/enrollments": "enrollments",
    "/api/v1/devices/registrations": "registrations",
}


def write_atomic(path, data, mode=0o644):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def pem_cert(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode()


class Authority:
    """The cloud's own CA: it signs the server's certificate, enrolment and device certificates."""

    def __init__(self, directory):
        self.crt_path = os.path.join(directory, "ca.crt")
        key_path = os.path.join(directory, "ca.key")
        if os.path.exists(self.crt_path) and os.path.exists(key_path):
            with open(key_path, "rb") as f:
                self.key = serialization.load_pem_private_key(f.read(), password=None)
            with open(self.crt_path, "rb") as f:
                self.cert = x509.load_pem_x509_certificate(f.read())
            return
        self.key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vrk-cloud test CA")])
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                     .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(hours=1))
                     .not_valid_after(now + datetime.timedelta(days=3650))
                     .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                     .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                                  content_commitment=False, key_encipherment=False,
                                                  data_encipherment=False, key_agreement=False,
                                                  encipher_only=False, decipher_only=False), critical=True)
                     .sign(self.key, hashes.SHA256()))
        write_atomic(key_path, pem_key(self.key), 0o600)
        write_atomic(self.crt_path, pem_cert(self.cert))

    def pem(self):
        return pem_cert(self.cert)

    def issue(self, common_name, usage, names=(), serial_number=None):
        """A new key and a certificate for it; returns (certificate PEM, key PEM). An enrolment
        certificate carries the device's serial number in its subject's personal signature."""
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        subject = [x509.NameAttribute(NameOID.COMMON_NAME, common_name)]
        if serial_number is not None:
            subject.append(x509.NameAttribute(PERSONAL_SIGNATURE, json.dumps({"serial_number": serial_number}, separators=(",", ":"))))
        builder = (x509.CertificateBuilder()
                   .subject_name(x509.Name(subject))
                   .issuer_name(self.cert.subject).public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(hours=1))
                   .not_valid_after(now + datetime.timedelta(days=365))
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                   .add_extension(x509.ExtendedKeyUsage([usage]), critical=False))
        if names:
            alt = []
            for n in names:
                try:
                    alt.append(x509.IPAddress(ipaddress.ip_address(n)))
                except ValueError:
                    alt.append(x509.DNSName(n))
            builder = builder.add_extension(x509.SubjectAlternativeName(alt), critical=False)
        return pem_cert(builder.sign(self.key, hashes.SHA256())), pem_key(key)


def make_certs(directory, server_names):
    os.makedirs(directory, exist_ok=True)
    ca = Authority(directory)
    crt = os.path.join(directory, "server.crt")
    if not os.path.exists(crt):
        cert, key = ca.issue(server_names[0], ExtendedKeyUsageOID.SERVER_AUTH, server_names)
        write_atomic(os.path.join(directory, "server.key"), key, 0o600)
        write_atomic(crt, cert)
    return ca


class Cloud:
    """What the service remembers: its options, the tokens it issued, the scripted answers."""

    def __init__(self, args, ca):
        self.args = args
        self.ca = ca
        self.dir = args.dir
        self.lock = threading.Lock()
        self.tokens = {args.token} if args.token else set()
        os.makedirs(os.path.join(self.dir, "answers"), exist_ok=True)

    def next_answer(self, endpoint):
        """Takes the first scripted answer for the endpoint, if any (see README.md)."""
        path = os.path.join(self.dir, "answers", endpoint + ".json")
        with self.lock:
            try:
                with open(path) as f:
                    queue = json.load(f)
            except (OSError, ValueError):
                return None
            if not isinstance(queue, list) or not queue:
                return None
            entry = queue[0]
            times = entry.get("times", 1)
            if times != -1:
                if times <= 1:
                    queue.pop(0)
                else:
                    entry["times"] = times - 1
                write_atomic(path, json.dumps(queue))
            return entry

    def record(self, line):
        with self.lock:
            with open(os.path.join(self.dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(line) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    cloud = None

    def setup(self):
        # The handshake runs here, on the connection's own thread, so that one slow
        # client never holds up the others.
        self.request.settimeout(30)
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def client_cn(self):
        cert = self.request.getpeercert()
        if not cert:
            return None
        for rdn in cert.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    return value
        return ""

    def send(self, status, body):
        data = body if isinstance(body, bytes) else (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        self.send(404, {"error": {"message": "not found"}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        endpoint = ENDPOINTS.get(self.path.split("?")[0])
        cn = self.client_cn()
        self.cloud.record({"method": "POST", "path": self.path,
                           "headers": {k.lower(): v for k, v in self.headers.items()},
                           "rawHeaders": [[k, v] for k, v in self.headers.items()],
                           "body": raw.decode(errors="replace"), "clientCN": cn})
        if endpoint is None:
            return self.send(404, {"error": {"message": "not found"}})
        scripted = self.cloud.next_answer(endpoint)
        if scripted is not None and self.scripted(endpoint, scripted, cn):
            return
        getattr(self, "answer_" + endpoint)(raw, cn)

    def scripted(self, endpoint, entry, cn):
        """Gives a scripted answer; False when the entry only delays the normal one."""
        time.sleep(entry.get("delay", 0))
        if entry.get("hangup"):
            self.close_connection = True
            self.request.close()
            return True
        if "bodyBytes" in entry:
            n = int(entry["bodyBytes"])
            self.send_response(entry.get("status", 200))
            self.send_header("Content-Length", str(n))
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"x" * 65536
            try:
                while n > 0:
                    self.wfile.write(chunk[:min(n, len(chunk))])
                    n -= min(n, len(chunk))
            except OSError:
                pass  # the client stopped reading
            self.close_connection = True
            return True
        if "status" not in entry:
            return False
        status = entry["status"]
        if "body" in entry:
            self.send(status, entry["body"])
        elif "json" in entry:
            self.send(status, json.dumps(entry["json"]))
        elif "message" in entry:
            error = {"message": entry["message"]}
            if entry["message"] == "renew_certificate":
                error["enrollmentCert"], error["enrollmentPK"] = self.cloud.ca.issue(
                    cn or "renewed", ExtendedKeyUsageOID.CLIENT_AUTH)
            self.send(status, {"error": error})
        elif 200 <= status < 300:
            return False  # the normal answer
        else:
            self.send(status, {"error": {"message": http.HTTPStatus(status).phrase.lower()}})
        return True

    def answer_login(self, raw, _cn):
        try:
            req = json.loads(raw)
            email, password = req["email"], req["password"]
        except (ValueError, KeyError, TypeError):
            return self.send(400, {"error": {"message": "invalid_request_payload"}})
        args = self.cloud.args
        if (args.email is not None and email != args.email) or (args.password is not None and password != args.password):
            return self.send(401, {"error": {"message": "unauthorized"}})
        token = args.token or secrets.token_hex(16)
        with self.cloud.lock:
            self.cloud.tokens.add(token)
        self.send(200, {"data": {"token": token}})

    def answer_enrollments(self, raw, _cn):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or auth[len("Bearer "):] not in self.cloud.tokens:
            return self.send(401, {"error": {"message": "unauthorized"}})
        try:
            req = json.loads(raw)
            serial, model = req["serialNumber"], req["modelName"]
            if not isinstance(serial, str) or not isinstance(model, str) or not serial:
                raise ValueError
        except (ValueError, KeyError, TypeError):
            return self.send(400, {"error": {"message": "invalid_request_payload"}})
        cert, key = self.cloud.ca.issue(serial, ExtendedKeyUsageOID.CLIENT_AUTH, serial_number=serial)
        self.send(201, {"data": {"enrollmentId": str(uuid.uuid4()), "enrollmentCert": cert, "enrollmentPK": key,
                                 "modelName": model, "status": "approved"}})

    def answer_registrations(self, _raw, cn):
        if cn is None:
            return self.send(400, {"error": {"message": "unauthorized"}})
        args = self.cloud.args
        cert, key = self.cloud.ca.issue(args.node_id or cn, ExtendedKeyUsageOID.CLIENT_AUTH)
        service = {"protocol": "sparkplugb", "hostName": args.broker_host, "port": args.broker_port,
                   "authType": "certificate",
                   "authData": {"psk": "", "ca": self.cloud.ca.pem(), "certificate": cert, "privateKey": key}}
        self.send(200, {"data": {"services": [service]}})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context):
        self.context = context
        super().__init__(address, Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # a failed handshake or a client that hung up: nothing to report


def serve(args):
    ca = make_certs(args.dir, args.server_name)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(args.dir, "server.crt"), os.path.join(args.dir, "server.key"))
    context.load_verify_locations(ca.crt_path)
    context.verify_mode = ssl.CERT_OPTIONAL  # registration asks for a client certificate
    Handler.cloud = Cloud(args, ca)
    server = Server((args.host, args.port), context)
    write_atomic(os.path.join(args.dir, "port"), str(server.server_address[1]))
    server.serve_forever()


def main():
    parser = argparse.ArgumentParser(prog="vrk-cloud")
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("certs", "serve"):
        p = sub.add_parser(name)
        p.add_argument("--dir", required=True)
        p.add_argument("--server-name", action="append", default=None)
        if name == "serve":
            p.add_argument("--host", default="127.0.0.1")
            p.add_argument("--port", type=int, default=0)
            p.add_argument("--email")
            p.add_argument("--password")
            p.add_argument("--token")
            p.add_argument("--broker-host", default="127.0.0.1")
            p.add_argument("--broker-port", type=int, default=8883)
            p.add_argument("--node-id")
    args = parser.parse_args()
    args.server_name = args.server_name or ["localhost", "127.0.0.1"]
    if args.command == "certs":
        make_certs(args.dir, args.server_name)
        return 0
    serve(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
