#!/usr/bin/python3
"""Local stand-in for the program's backend, for tests and the development run.

One process on loopback, one port that speaks both HTTPS (with a certificate
from a test CA made at start) and plain HTTP, so every step of the client's
transport ladder reaches it. It serves:

  POST /api/...   the sealed API: opens the envelope on its own, answers with a
                  signed reply under the request's key and IV
  GET  /resolve   a DNS-over-HTTPS resolver with a JSON interface
  POST /logs/report  the log-report endpoint: checks the signature, opens the
                  sealed payloads with the log private key and records them
  any  routed     fixed answers that tests install (web-UI and portal pages,
                  redirects, cookies: a header value may be a list)
  GET  fixtures   what nobody routed: the web-UI pages of webui/ under
                  /clientui/kt/ (they call the program through zvNative) and the
                  portal's pages: /play-game, /server-game and /login-game,
                  whose form (POST) logs any non-empty name and password in
                  with the portal's cookies
  GET  /mqtt      with --mqtt-upstream, a WebSocket upgrade is relayed to the
                  broker, so the broker is reached under this host's certificate
  GET  served     files of a folder under a URL prefix (update downloads),
                  with byte ranges (206, 416) unless told to ignore them

and it keeps a log of every request and connection it saw.

It is driven through its standard input: one JSON command per line, answered
by one JSON line on standard output. The first line it prints is the "ready"
line with its port, base URLs, CA file and public key.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import html
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import zlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding as asym_padding, rsa
from cryptography.x509.oid import NameOID

MAX_BODY = 8 * 1024 * 1024
ALNUM = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")


# ---------------------------------------------------------------- certificates

def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_ca():
    key = ec.generate_private_key(ec.SECP256R1())
    # Each backend's CA has a name of its own: a client that trusts two of
    # them must find the right one by name.
    name = _name("KelmTool test CA %d" % os.getpid())
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(names, issuer_key, issuer_cert):
    """A server certificate for DNS names only: a request to a numeric address
    verifies only when the client checks it against a host name."""
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    builder = (x509.CertificateBuilder()
               .subject_name(_name(names[0]))
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=30))
               .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), critical=False)
               .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))
    if issuer_cert is None:  # self-signed, trusted by nobody
        builder = builder.issuer_name(_name(names[0]))
        cert = builder.sign(key, hashes.SHA256())
    else:
        builder = builder.issuer_name(issuer_cert.subject)
        cert = builder.sign(issuer_key, hashes.SHA256())
    return key, cert


def pem_cert(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def server_context(cert_file, key_file):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_file, key_file)
    return ctx


# ------------------------------------------------------------- sealed messages

# The AES primitives are shared with the other format helpers of tests/support.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from kelmcrypto import aes_cbc_decrypt as aes_decrypt  # noqa: E402
from kelmcrypto import aes_cbc_encrypt as aes_encrypt  # noqa: E402


def md5_hex(*parts):
    return hashlib.md5(b"".join(parts)).hexdigest()


class SealError(Exception):
    pass


def open_request(body, private_key, consts):
    """Opens a request envelope. Returns (payload, key, iv, plaintext, notes)."""
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        raise SealError("envelope is not UTF-8")
    try:
        env = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    except ValueError as e:
        raise SealError("envelope is not JSON: %s" % e)
    if not isinstance(env, list):
        raise SealError("envelope is not an object")
    order = [k for k, _ in env]
    env = dict(env)
    notes = {"memberOrder": order, "compact": not any(c in text for c in " \n\r\t")}
    for k in ("data", "lock", "signature"):
        if not isinstance(env.get(k), str):
            raise SealError("member %r missing or not a string" % k)
    try:
        lock = private_key.decrypt(base64.b64decode(env["lock"], validate=True), asym_padding.PKCS1v15())
    except Exception as e:
        raise SealError("lock does not open: %s" % e)
    if len(lock) != 49 or lock[32:33] != b"|" or not set(lock[:32] + lock[33:]) <= ALNUM:
        raise SealError("lock is not KEY|IV (%d bytes)" % len(lock))
    key, iv = lock[:32], lock[33:]
    try:
        plain = aes_decrypt(base64.b64decode(env["data"], validate=True), key, iv)
    except Exception as e:
        raise SealError("data does not decrypt: %s" % e)
    want = md5_hex(plain, consts["req1"], key, consts["req2"], iv)
    if env["signature"] != want:
        raise SealError("signature mismatch")
    try:
        payload = json.loads(plain.decode("utf-8"))
    except ValueError as e:
        raise SealError("payload is not JSON: %s" % e)
    if not isinstance(payload, dict):
        raise SealError("payload is not an object")
    notes["payloadKeys"] = list(json.loads(plain.decode("utf-8"), object_pairs_hook=lambda p: [k for k, _ in p]))
    return payload, key, iv, plain, notes


def sign_reply(payload, key, iv, consts, fault=None):
    plain = json.dumps(payload, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    enc_key = key
    if fault == "wrong-key":
        enc_key = bytes(reversed(key))
    data = base64.b64encode(aes_encrypt(plain, enc_key, iv)).decode("ascii")
    signature = md5_hex(plain, consts["rep1"], key, consts["rep2"], iv)
    if fault == "bad-signature":
        signature = md5_hex(b"not the payload", signature.encode())
    if fault == "cut":
        data = data[: len(data) // 2]
    return json.dumps({"data": data, "signature": signature}, separators=(",", ":")).encode("ascii")


# ----------------------------------------------------------------------- state

class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.faults = []
        self.log = []
        self.routes = {}
        self.served = {}
        self.api_replies = {}
        self.dns = {}
        self.keep_alive = False
        self.next_conn = 0
        self.args = args
        self.consts = {
            "req1": args.req_const1.encode(), "req2": args.req_const2.encode(),
            "rep1": args.reply_const1.encode(), "rep2": args.reply_const2.encode(),
        }
        self.log_file = open(os.path.join(args.state_dir, "requests.jsonl"), "a", buffering=1)

    def record(self, entry):
        entry["t"] = round(time.time(), 3)
        # One line at a time from the request threads, or lines run into each other.
        with self.lock:
            entry["seq"] = len(self.log)
            self.log.append(entry)
            self.log_file.write(json.dumps(entry) + "\n")
            if self.args.verbose:
                say("[backend] %s" % summary(entry))

    def take_fault(self, level, scheme, path=None):
        """The first matching fault of a level ("connection" or "request"); its
        count goes down by one, and it is dropped at zero."""
        with self.lock:
            for f in self.faults:
                if f["level"] != level:
                    continue
                if f.get("scheme", "any") not in ("any", scheme):
                    continue
                if path is not None and not path.startswith(f.get("path", "")):
                    continue
                if f["count"] > 0:
                    f["count"] -= 1
                    if f["count"] == 0:
                        self.faults.remove(f)
                return dict(f)
        return None


CONNECTION_FAULTS = {"close", "tls-untrusted"}
REQUEST_FAULTS = {"status", "slow", "hang", "stall", "drip", "drop", "bad-signature", "wrong-key", "cut", "unsigned",
                  "big", "chunked"}


def say(line):
    """Writes a line on standard error, unbuffered: a terminal hung up or
    gone drops it, and the request it tells of is served all the same (a
    buffered line that failed would fail again with every later one)."""
    data = (line + "\n").encode()
    try:
        while data:
            data = data[os.write(2, data):]
    except OSError:
        pass


def summary(e):
    if e.get("event") == "connection":
        return "connection %s %s" % (e.get("scheme"), e.get("fault") or e.get("error"))
    s = "%s %s %s -> %s" % (e.get("scheme"), e.get("method"), e.get("path"), e.get("status"))
    if "sealed" in e:
        s += " sealed=%s" % ("ok" if e["sealed"].get("ok") else e["sealed"].get("error"))
    return s


# --------------------------------------------------------------------- serving

def served_type(path):
    """Pages of a served folder show as pages; anything else is a download."""
    return WEBUI_TYPES.get(os.path.splitext(path)[1].lower(), "application/octet-stream")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KelmBackend/1"
    sys_version = ""

    def setup(self):
        st = self.server.state
        self.skip = False
        with st.lock:
            st.next_conn += 1
            self.conn_id = st.next_conn
        sock = self.request
        sock.settimeout(60)
        try:
            first = sock.recv(1, socket.MSG_PEEK)
        except OSError:
            first = b""
        self.scheme = "https" if first == b"\x16" else "http"
        fault = st.take_fault("connection", self.scheme)
        if fault and fault["kind"] == "close":
            st.record({"event": "connection", "scheme": self.scheme, "fault": "close"})
            sock.close()
            self.skip = True
            return
        if self.scheme == "https":
            ctx = self.server.untrusted_ctx if fault and fault["kind"] == "tls-untrusted" else self.server.ctx
            try:
                self.request = ctx.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                st.record({"event": "connection", "scheme": "https", "fault": fault and fault["kind"],
                           "error": "handshake: %s" % e})
                sock.close()
                self.skip = True
                return
            self.sni = None
        super().setup()

    def handle(self):
        if not self.skip:
            try:
                super().handle()
            except (ConnectionError, ssl.SSLError, socket.timeout):
                pass

    def finish(self):
        if not self.skip:
            try:
                super().finish()
            except OSError:
                pass

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_HEAD(self):
        self.dispatch("HEAD")

    def do_DELETE(self):
        self.dispatch("DELETE")

    # -- dispatch

    def dispatch(self, method):
        st = self.server.state
        self.close_connection = not st.keep_alive
        path, _, query = self.path.partition("?")
        if (path == "/mqtt" and st.args.mqtt_upstream and
                self.headers.get("Upgrade", "").lower() == "websocket"):
            self.relay_mqtt(path, query)
            return
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            self.answer(413, b"{}", entry=None)
            return
        body = self.rfile.read(length) if length > 0 else b""
        entry = {"event": "request", "scheme": self.scheme, "method": method, "path": path, "query": query,
                 "headers": {k: v for k, v in self.headers.items()}, "bodyLen": len(body),
                 "conn": self.conn_id}
        sig = self.headers.get("X-ZV-Sig")
        if sig is not None and st.args.web_signing_key:
            want = hmac.new(st.args.web_signing_key.encode(), body, hashlib.sha256).hexdigest()
            entry["sigOk"] = hmac.compare_digest(sig, want)
        if st.args.keep_bodies:
            entry["body"] = body.decode("latin-1")

        fault = st.take_fault("request", self.scheme, path)
        if fault:
            entry["fault"] = fault["kind"]
            kind = fault["kind"]
            if kind == "drop":
                entry["status"] = None
                st.record(entry)
                self.close_connection = True
                self.connection.close()
                self.skip = True
                return
            if kind == "slow":
                time.sleep(fault.get("delayMs", 1000) / 1000.0)
            if kind == "hang":
                # Seen and logged at once, never answered: the connection
                # closes after delayMs.
                entry["status"] = None
                st.record(entry)
                time.sleep(fault.get("delayMs", 60000) / 1000.0)
                self.close_connection = True
                self.connection.close()
                self.skip = True
                return
            if kind == "status":
                code = int(fault.get("status", 500))
                self.answer(code, json.dumps({"error": "scripted status %d" % code}).encode(), entry)
                return
            if kind == "stall" or (kind == "drip" and self.served_file(path) is None):
                self.trickle(fault, entry)
                return
            if kind == "big":
                self.answer(200, b"{" + b" " * (int(fault.get("bytes", 5 * 1024 * 1024)) - 2) + b"}", entry)
                return
            if kind == "chunked":
                self.chunked(int(fault.get("bytes", 6 * 1024 * 1024)), entry, fault.get("head", "").encode())
                return

        if path == "/resolve" and method == "GET":
            self.resolve(query, entry)
        elif path.startswith("/api/") and method == "POST":
            self.api(path, body, entry, fault["kind"] if fault else None)
        elif path == "/logs/report" and method == "POST":
            self.log_report(body, entry)
        else:
            route = st.routes.get((method, path)) or st.routes.get(("*", path))
            served = self.served_file(path) if route is None and method == "GET" else None
            if served is not None:
                self.serve_file(served, entry, fault)
            elif route is None and method == "POST" and path == "/login-game":
                code, data, headers = portal_login(body)
                self.answer(code, data, entry, content_type=WEBUI_TYPES[".html"], extra=headers)
            elif route is None and method == "GET" and fixture_page(path) is not None:
                # The fixture web-UI pages and a plain play page for the
                # development run; tests route their own.
                data, content_type = fixture_page(path, query)
                self.answer(200, data, entry, content_type=content_type)
            elif route is None:
                self.answer(404, b'{"error":"no such path"}', entry)
            else:
                data = base64.b64decode(route["bodyB64"]) if "bodyB64" in route else route.get("body", "").encode()
                if fault and fault["kind"] == "cut":
                    self.cut(data, entry)
                    return
                self.answer(int(route.get("status", 200)), data, entry,
                            content_type=route.get("contentType", "application/json"),
                            extra=route.get("headers", {}))

    # -- the broker, behind this host's certificate as in production

    def relay_mqtt(self, path, query):
        """Hands a WebSocket upgrade on /mqtt to the broker's plain WebSocket
        listener on loopback and relays both ways until either side closes."""
        st = self.server.state
        entry = {"event": "request", "scheme": self.scheme, "method": "GET", "path": path, "query": query,
                 "headers": {k: v for k, v in self.headers.items()}, "bodyLen": 0, "conn": self.conn_id,
                 "status": 101, "relay": "mqtt"}
        try:
            up = socket.create_connection(("127.0.0.1", st.args.mqtt_upstream), timeout=10)
        except OSError as e:
            entry["error"] = str(e)
            self.answer(502, b'{"error":"broker unreachable"}', entry)
            return
        st.record(entry)
        up.settimeout(None)
        self.connection.settimeout(None)
        head = "%s %s %s\r\n" % (self.command, self.path, self.request_version)
        head += "".join("%s: %s\r\n" % (k, v) for k, v in self.headers.items()) + "\r\n"
        up.sendall(head.encode("latin-1"))

        def to_client():
            try:
                while True:
                    data = up.recv(65536)
                    if not data:
                        break
                    self.connection.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=to_client, daemon=True)
        back.start()
        try:
            while True:
                data = self.rfile.read1(65536)
                if not data:
                    break
                up.sendall(data)
        except (OSError, ValueError):
            pass
        try:
            up.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        back.join(5)
        up.close()
        self.close_connection = True

    # -- served folders

    def served_file(self, path):
        st = self.server.state
        with st.lock:
            items = list(st.served.items())
        for prefix, spec in items:
            if not path.startswith(prefix):
                continue
            rel = path[len(prefix):]
            full = os.path.realpath(os.path.join(spec["dir"], rel))
            root = os.path.realpath(spec["dir"])
            if full.startswith(root + os.sep) and os.path.isfile(full):
                return dict(spec, file=full)
        return None

    def serve_file(self, spec, entry, fault):
        with open(spec["file"], "rb") as f:
            data = f.read()
        rng = self.headers.get("Range")
        entry["range"] = rng
        status, start = 200, 0
        if rng and not spec.get("ignoreRanges") and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
            if start >= len(data):
                self.answer(416, b"", entry, extra={"Content-Range": "bytes */%d" % len(data)})
                return
            status = 206
        body = data[start:]
        extra = {"Content-Range": "bytes %d-%d/%d" % (start, len(data) - 1, len(data))} if status == 206 else {}
        kind = fault["kind"] if fault else None
        if kind == "cut":
            self.cut(body, entry)
            return
        if kind == "drip":
            # The real bytes, in pieces delayMs apart.
            entry["status"] = status
            self.server.state.record(entry)
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            for k, v in extra.items():
                self.send_header(k, v)
            self.end_headers()
            chunks = max(1, int(fault.get("chunks", 3)))
            step = max(1, (len(body) + chunks - 1) // chunks)
            try:
                for i in range(0, len(body), step):
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                    time.sleep(fault.get("delayMs", 1000) / 1000.0)
            except OSError:
                pass
            return
        self.answer(status, body, entry, content_type=served_type(spec["file"]), extra=extra)

    def answer(self, code, data, entry, content_type="application/json", extra=None):
        if entry is not None:
            entry["status"] = code
            self.server.state.record(entry)
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        if self.close_connection:
            self.send_header("Connection", "close")
        for k, v in (extra or {}).items():
            if isinstance(v, list):
                for one in v:
                    self.send_header(k, one)
            else:
                self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self.wfile.flush()

    def cut(self, data, entry):
        """Announces the whole body, sends half of it and closes."""
        entry["status"] = 200
        self.server.state.record(entry)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data[:len(data) // 2])
        self.wfile.flush()

    def chunked(self, total, entry, head=b""):
        """A body of unknown length: chunked, 64 KiB at a time, head first and
        then blanks. Records how much went out before the client stopped
        reading."""
        entry["status"] = 200
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        sent = 0
        try:
            while sent < total:
                n = min(64 * 1024, total - sent)
                data = (head[sent:sent + n] + b" " * n)[:n]
                self.wfile.write(b"%x\r\n" % n + data + b"\r\n")
                sent += n
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            pass
        entry["sent"] = sent
        self.server.state.record(entry)

    def trickle(self, fault, entry):
        """Headers and a first chunk, then either nothing more for delayMs
        (stall) or one chunk every delayMs (drip)."""
        chunks = int(fault.get("chunks", 3))
        total = 16 * (chunks + 1)
        entry["status"] = 200
        self.server.state.record(entry)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(total))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(b"x" * 16)
        self.wfile.flush()
        delay = fault.get("delayMs", 1000) / 1000.0
        try:
            if fault["kind"] == "stall":
                time.sleep(delay)
                return
            for _ in range(chunks):
                time.sleep(delay)
                self.wfile.write(b"y" * 16)
                self.wfile.flush()
        except OSError:
            pass

    # -- the sealed API

    def api(self, path, body, entry, fault):
        st = self.server.state
        try:
            payload, key, iv, _plain, notes = open_request(body, st.private_key, st.consts)
        except SealError as e:
            entry["sealed"] = {"ok": False, "error": str(e)}
            self.answer(400, json.dumps({"error": str(e)}).encode(), entry)
            return
        entry["sealed"] = dict(notes, ok=True, payload=payload)
        reply = st.api_replies.get(path)
        if reply is None:
            reply = {"ok": True, "path": path, "echo": payload}
        if fault == "unsigned":
            data = json.dumps(reply, separators=(",", ":")).encode()
        else:
            data = sign_reply(reply, key, iv, st.consts, fault)
        self.answer(200, data, entry)

    # -- the log-report endpoint

    def log_report(self, body, entry):
        st = self.server.state
        want = hmac.new(st.args.log_signing_key.encode(), body, hashlib.sha256).hexdigest()
        sig = self.headers.get("X-ZV-Sig") or ""
        entry["logSigOk"] = bool(st.args.log_signing_key) and hmac.compare_digest(sig, want)
        if not entry["logSigOk"]:
            self.answer(403, b'{"error":"bad signature"}', entry)
            return
        try:
            entry["report"] = open_report(body, st.log_key)
        except Exception as e:  # recorded, and refused as a client error
            entry["report"] = {"error": "%s: %s" % (type(e).__name__, e)}
            self.answer(400, b'{"error":"bad report"}', entry)
            return
        self.answer(200, b'{"ok":true}', entry)

    # -- DNS over HTTPS

    def resolve(self, query, entry):
        st = self.server.state
        from urllib.parse import parse_qsl
        items = parse_qsl(query, keep_blank_values=True)
        entry["queryItems"] = items
        q = dict(items)
        name = q.get("name", "")
        known = st.dns.get(name.lower())
        if known is not None and "raw" in known:
            self.answer(200, known["raw"].encode(), entry, content_type="application/dns-json")
            return
        answers = known["answers"] if known else []
        doc = {"Status": 0 if answers else 3, "TC": False, "RD": True, "RA": True,
               "Question": [{"name": name, "type": 1}],
               "Answer": [dict(name=name, TTL=60, **a) for a in answers]}
        self.answer(200, json.dumps(doc).encode(), entry, content_type="application/dns-json")


def open_report(body, log_key):
    """A log report as the backend reads it: the JSON object without its
    payload fields, plus what they hold once opened."""
    report = json.loads(body.decode("utf-8"))
    if not isinstance(report, dict):
        raise ValueError("not an object")
    out = {k: v for k, v in report.items() if k not in ("logK", "logZ", "dumpZ", "logFile")}
    out["compact"] = body == json.dumps(report, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    if "logFile" in report:
        data = base64.b64decode(report["logFile"], validate=True)
        out["logFileLen"] = len(data)
        out["logFileMd5"] = hashlib.md5(data).hexdigest()
    sealed = [k for k in ("logZ", "dumpZ") if k in report]
    if sealed:
        if log_key is None:
            raise ValueError("no log private key")
        wrapped = base64.b64decode(report["logK"], validate=True)
        plain = log_key.decrypt(wrapped, asym_padding.OAEP(mgf=asym_padding.MGF1(hashes.SHA1()),
                                                          algorithm=hashes.SHA1(), label=None))
        key, _, iv = plain.partition(b"|")
        if len(key) != 32 or len(iv) != 16:
            raise ValueError("wrapped key is not key|iv")
        for k in sealed:
            data = zlib.decompress(aes_decrypt(base64.b64decode(report[k], validate=True), key, iv))
            if k == "logZ":
                out["logText"] = data.decode("utf-8")
            else:
                out["dumpLen"] = len(data)
                out["dumpMd5"] = hashlib.md5(data).hexdigest()
    return out


WEBUI_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "webui")
WEBUI_TYPES = {".html": "text/html; charset=utf-8", ".js": "application/javascript; charset=utf-8",
               ".css": "text/css; charset=utf-8"}


def fixture_page(path, query=""):
    """The built-in answer of a GET nobody routed: a file of webui/ under
    /clientui/kt/, a placeholder for another web-UI page, or a portal page.
    None when there is none."""
    if path.startswith("/clientui/kt/"):
        name = path[len("/clientui/kt/"):]
        ext = os.path.splitext(name)[1]
        folder, _, base = name.rpartition("/")
        if folder not in ("", "js", "css") or not base or base.startswith(".") or ext not in WEBUI_TYPES:
            return None
        full = os.path.join(WEBUI_DIR, name)
        if os.path.isfile(full):
            with open(full, "rb") as f:
                return f.read(), WEBUI_TYPES[ext]
        if ext != ".html":
            return None
        page = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>%s</title></head>"
                "<body><h1>KelmTool</h1><p>%s</p></body></html>") % ((html.escape(name),) * 2)
        return page.encode(), WEBUI_TYPES[".html"]
    if path == "/play-game":
        # The game's loader movie in the top page, as the portal's play page has it.
        from urllib.parse import parse_qs
        svid = parse_qs(query).get("_svid", [""])[0]
        page = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>play-game %s</title></head>"
                "<body style='margin:0'><p id='svid'>%s</p>"
                "<embed id='game' src='/game/Loading.swf' type='application/x-shockwave-flash' width='1000'"
                " height='600'></body></html>") % ((html.escape(svid),) * 2)
        return page.encode(), WEBUI_TYPES[".html"]
    if path == "/game/Loading.swf":
        # The portal's own loader movie: what the proxy loader fetches once swapped in.
        return b"FWS\x0a\x20\x00\x00\x00the portal's own loader movie stand-in\n", "application/x-shockwave-flash"
    if path == "/login-game":
        return login_page(), WEBUI_TYPES[".html"]
    if path == "/server-game":
        page = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>server-game</title></head>"
                "<body><h1>Chọn máy chủ</h1></body></html>")
        return page.encode(), WEBUI_TYPES[".html"]
    return None


LOGIN_ERROR = "Vui lòng nhập tên đăng nhập và mật khẩu."


def login_page(error=""):
    """The portal's login page: a user name and a password."""
    note = "<p id='error' style='color:#b00'>%s</p>" % html.escape(error) if error else ""
    return ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>Đăng nhập</title></head>"
            "<body style='font-family:sans-serif;margin:40px'><h1>Đăng nhập</h1>%s"
            "<form id='login' method='post'>"
            "<p><label>Tên đăng nhập <input name='u' autocomplete='username'></label></p>"
            "<p><label>Mật khẩu <input name='p' type='password' autocomplete='current-password'></label></p>"
            "<p><button type='submit'>Đăng nhập</button></p></form></body></html>" % note).encode()


def portal_login(body):
    """The answer to the login form: any non-empty pair logs in, with the
    portal's cookies on its host, and goes on to the portal's server list.
    (status, body, headers)."""
    from urllib.parse import parse_qs
    form = parse_qs(body.decode("utf-8", "replace"))
    user = form.get("u", [""])[0].strip()
    password = form.get("p", [""])[0]
    if not user or not password:
        return 200, login_page(LOGIN_ERROR), {}
    token = hashlib.sha256(os.urandom(16)).hexdigest()
    cookies = ["acn=%s; Path=/" % user.replace(";", "").replace(" ", ""),
               "vngauth=%s; Path=/; HttpOnly" % token,
               "zsession=%s; Path=/; HttpOnly" % token[:24]]
    return 302, b"", {"Location": "/server-game", "Set-Cookie": cookies}


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


# -------------------------------------------------------------------- commands

def sign_file(cmd):
    """Base64 signature over SHA-256 of a file's exact bytes: "der" (ECDSA with
    the given PEM key, DER-encoded), "raw" (the same as r||s), "foreign" (a
    fresh P-256 key) or "rsa" (a fresh RSA key)."""
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
    with open(cmd["file"], "rb") as f:
        data = f.read()
    form = cmd.get("form", "der")
    if form == "rsa":
        sig = rsa.generate_private_key(public_exponent=65537, key_size=2048).sign(
            data, asym_padding.PKCS1v15(), hashes.SHA256())
    else:
        if form == "foreign":
            key = ec.generate_private_key(ec.SECP256R1())
        else:
            with open(cmd["key"], "rb") as f:
                key = serialization.load_pem_private_key(f.read(), None)
        sig = key.sign(data, ec.ECDSA(hashes.SHA256()))
        if form == "raw":
            r, s_ = decode_dss_signature(sig)
            sig = r.to_bytes(32, "big") + s_.to_bytes(32, "big")
    return base64.b64encode(sig).decode("ascii")


def run_command(st, cmd):
    c = cmd.get("cmd")
    if c == "fault":
        kind = cmd.get("kind")
        if kind in CONNECTION_FAULTS:
            level = "connection"
        elif kind in REQUEST_FAULTS:
            level = "request"
        else:
            return {"ok": False, "error": "unknown fault %r" % kind}
        f = dict(cmd, level=level, count=int(cmd.get("count", -1)))
        f.pop("cmd", None)
        with st.lock:
            st.faults.append(f)
        return {"ok": True}
    if c == "keepAlive":
        with st.lock:
            st.keep_alive = bool(cmd.get("on", True))
        return {"ok": True}
    if c == "clearFaults":
        with st.lock:
            st.faults.clear()
        return {"ok": True}
    if c == "dns":
        entry = {"raw": cmd["raw"]} if "raw" in cmd else {"answers": cmd.get("answers", [])}
        with st.lock:
            st.dns[cmd["name"].lower()] = entry
        return {"ok": True}
    if c == "route":
        with st.lock:
            st.routes[(cmd.get("method", "*"), cmd["path"])] = cmd
        return {"ok": True}
    if c == "serve":
        with st.lock:
            st.served[cmd["prefix"]] = {"dir": cmd["dir"], "ignoreRanges": bool(cmd.get("ignoreRanges"))}
        return {"ok": True}
    if c == "sign":
        return {"ok": True, "signature": sign_file(cmd)}
    if c == "apiReply":
        with st.lock:
            st.api_replies[cmd["path"]] = cmd["payload"]
        return {"ok": True}
    if c == "log":
        with st.lock:
            return {"ok": True, "requests": list(st.log)}
    if c == "clearLog":
        with st.lock:
            st.log.clear()
        return {"ok": True}
    if c == "quit":
        return {"ok": True, "quit": True}
    return {"ok": False, "error": "unknown command %r" % c}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--state-dir", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--names", default="localhost,backend.kelm.test",
                   help="DNS names in the server certificate (never an address)")
    p.add_argument("--private-key", help="PEM RSA key for the sealed API (made at start when absent)")
    p.add_argument("--req-const1", default=os.environ.get("KELM_REQ_CONST1", ""))
    p.add_argument("--req-const2", default=os.environ.get("KELM_REQ_CONST2", ""))
    p.add_argument("--reply-const1", default=os.environ.get("KELM_REPLY_CONST1", ""))
    p.add_argument("--reply-const2", default=os.environ.get("KELM_REPLY_CONST2", ""))
    p.add_argument("--web-signing-key", default=os.environ.get("KELM_WEB_SIGNING_KEY", ""))
    p.add_argument("--log-signing-key", default=os.environ.get("KELM_LOG_SIGNING_KEY", ""),
                   help="HMAC key of the log-report signature")
    p.add_argument("--log-private-key", help="PEM RSA key that opens the log key of a report")
    p.add_argument("--mqtt-upstream", type=int, metavar="PORT",
                   help="the broker's plain WebSocket port on loopback: WebSocket upgrades of /mqtt go there")
    p.add_argument("--keep-bodies", action="store_true")
    p.add_argument("--verbose", action="store_true", help="print each request on standard error")
    p.add_argument("--commands", metavar="FILE",
                   help="JSON commands, one a line, run before serving (routes and served folders of a run)")
    p.add_argument("--no-commands", action="store_true",
                   help="serve until stopped by a signal instead of reading commands from standard input")
    args = p.parse_args()
    os.makedirs(args.state_dir, exist_ok=True)

    names = [n for n in args.names.split(",") if n]
    ca_key, ca_cert = make_ca()
    leaf_key, leaf_cert = make_leaf(names, ca_key, ca_cert)
    rogue_key, rogue_cert = make_leaf(names, None, None)
    files = {}
    for name, data in (("ca.pem", pem_cert(ca_cert)), ("server.pem", pem_cert(leaf_cert)),
                       ("server.key", pem_key(leaf_key)), ("rogue.pem", pem_cert(rogue_cert)),
                       ("rogue.key", pem_key(rogue_key))):
        path = os.path.join(args.state_dir, name)
        with open(path, "wb") as f:
            f.write(data)
        files[name] = path

    if args.private_key:
        with open(args.private_key, "rb") as f:
            api_key = serialization.load_pem_private_key(f.read(), None)
    else:
        api_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    public_pem = api_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                   serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    with open(os.path.join(args.state_dir, "backend-public.pem"), "w") as f:
        f.write(public_pem)

    st = State(args)
    st.private_key = api_key
    st.log_key = None
    if args.log_private_key:
        with open(args.log_private_key, "rb") as f:
            st.log_key = serialization.load_pem_private_key(f.read(), None)
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = st
    server.ctx = server_context(files["server.pem"], files["server.key"])
    server.untrusted_ctx = server_context(files["rogue.pem"], files["rogue.key"])
    port = server.server_address[1]
    if args.commands:
        with open(args.commands) as f:
            for line in f:
                if line.strip():
                    out = run_command(st, json.loads(line))
                    if not out.get("ok"):
                        sys.exit("command failed: %s: %s" % (line.strip(), out.get("error")))
    threading.Thread(target=server.serve_forever, daemon=True).start()

    host = names[0]
    ready = {"event": "ready", "port": port, "host": host,
             "base": "https://%s:%d" % (host, port), "httpBase": "http://%s:%d" % (host, port),
             "dohUrl": "https://%s:%d/resolve" % (host, port), "ca": files["ca.pem"],
             "publicKey": public_pem, "log": os.path.join(args.state_dir, "requests.jsonl")}
    with open(os.path.join(args.state_dir, "ready.json"), "w") as f:
        json.dump(ready, f)
    print(json.dumps(ready), flush=True)

    if args.no_commands:
        threading.Event().wait()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            out = run_command(st, json.loads(line))
        except Exception as e:  # a bad command must not end the backend
            out = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        print(json.dumps(out), flush=True)
        if out.get("quit"):
            break
    server.shutdown()


if __name__ == "__main__":
    main()
