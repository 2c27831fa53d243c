#!/usr/bin/python3
"""Independent implementation of KelmTool's wire and file formats, for tests.

Written from the format descriptions only, on python3-cryptography, so that a
mistake shared by the program and its own tests cannot hide. Importable (the
local test backend reuses the sealing logic) and usable from the command line:

  kelmcrypto.py genkey OUTDIR                       RSA-2048 pair: private.pem, public.pem, and
                                                    public-pkcs1.pem, ec-public.pem (keys we must refuse)
  kelmcrypto.py rsa-decrypt --private P --padding oaep|pkcs1  < Base64 -> plain bytes
  kelmcrypto.py open-request --private P --deployment D  < body   -> JSON
  kelmcrypto.py reply --deployment D --key K --iv V      < payload -> signed reply body
  kelmcrypto.py open-reply --deployment D --key K --iv V < body    -> JSON
  kelmcrypto.py seal-request --deployment D              < payload -> JSON
  kelmcrypto.py decrypt-log --private P FILE                       -> JSON
  kelmcrypto.py read-store FILE [--deployment D]                   -> store JSON text
  kelmcrypto.py write-store FILE [--deployment D]        < JSON
  kelmcrypto.py read-account FILE [--deployment D]                 -> account JSON text
  kelmcrypto.py write-account DIR NAME [--deployment D]  < JSON    -> path of the file written
  kelmcrypto.py write-proxy FILE [--deployment D]        < movie   -> MD5 of the file written
"""

import argparse
import base64
import hashlib
import json
import os
import re
import secrets
import string
import sys

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as apadding
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ALNUM = string.ascii_uppercase + string.ascii_lowercase + string.digits
STORE_KEY = b"Pm4183VaultCodeSeal512Shuffling?"
STORE_IV = b"QcVaultNv4817_09"
ACCOUNT_KEY = b"ZvAcc0untK3y2019"
ACCOUNT_IV = b"ZvAcc0untIv20190"
PROXY_KEY = b"Kq7#Rt2&Wm9*Zp4!Hx6%Lb3^Nd8+Fs5$"
PROXY_IV = b"Vb8TnYw2QeLr0Ko5"
LOG_HEADER = b"#KXLOG1 "
LOG_END = b"#KXEND"
LINE_RE = re.compile(
    rb"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[([DIWCF?])\] \[([^:\]]*):(\d+):([^\]]*)\] ([A-Za-z0-9+/=]+)$"
)


# --- primitives ---------------------------------------------------------------

def aes_cbc_encrypt(plain, key, iv):
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def aes_cbc_decrypt(cipher, key, iv):
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    data = dec.update(cipher) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(data) + unpadder.finalize()


def random_alnum(n):
    return "".join(secrets.choice(ALNUM) for _ in range(n)).encode("ascii")


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


def compact_json(obj):
    """The compact form the program writes: sorted keys, no blanks, UTF-8."""
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


OAEP_SHA1 = apadding.OAEP(mgf=apadding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None)


def generate_keypair(bits=2048):
    key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    private_pem = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    public_pem = key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    return private_pem, public_pem


def load_private(pem):
    return serialization.load_pem_private_key(pem, password=None)


# --- settings -----------------------------------------------------------------

class Constants:
    """The four signing constants shared by program and backend."""

    def __init__(self, request1=b"", request2=b"", reply1=b"", reply2=b""):
        self.request1, self.request2, self.reply1, self.reply2 = request1, request2, reply1, reply2

    @classmethod
    def from_deployment(cls, settings):
        def get(name):
            return settings.get(name, "").encode("utf-8")

        return cls(get("apiRequestSignConst1"), get("apiRequestSignConst2"),
                   get("apiReplySignConst1"), get("apiReplySignConst2"))


def read_deployment(path):
    if not path:
        return {}
    with open(path, "rb") as f:
        return json.load(f)


# --- sealed requests and signed replies --------------------------------------

def seal_request(public_pem, payload, consts):
    """Client side: returns (body, key, iv)."""
    key, iv = random_alnum(32), random_alnum(16)
    plain = payload if isinstance(payload, bytes) else compact_json(payload)
    pub = serialization.load_pem_public_key(public_pem)
    lock = pub.encrypt(key + b"|" + iv, apadding.PKCS1v15())
    body = {
        "data": base64.b64encode(aes_cbc_encrypt(plain, key, iv)).decode(),
        "lock": base64.b64encode(lock).decode(),
        "signature": md5_hex(plain + consts.request1 + key + consts.request2 + iv),
    }
    text = '{"data":"%s","lock":"%s","signature":"%s"}' % (body["data"], body["lock"], body["signature"])
    return text.encode("ascii"), key, iv


def open_request(body, private_pem, consts):
    """Backend side: unwraps the lock, decrypts and checks the signature.

    Returns a dict with key, iv, plain (bytes), payload (parsed or None),
    verified, and the member order of the envelope."""
    env = json.loads(body)
    if not isinstance(env, dict):
        raise ValueError("envelope is not an object")
    lock = load_private(private_pem).decrypt(base64.b64decode(env["lock"]), apadding.PKCS1v15())
    if len(lock) != 49 or lock[32:33] != b"|":
        raise ValueError("lock is not K|V")
    key, iv = lock[:32], lock[33:]
    plain = aes_cbc_decrypt(base64.b64decode(env["data"]), key, iv)
    expected = md5_hex(plain + consts.request1 + key + consts.request2 + iv)
    try:
        payload = json.loads(plain)
    except ValueError:
        payload = None
    return {
        "key": key,
        "iv": iv,
        "plain": plain,
        "payload": payload,
        "verified": expected == env.get("signature"),
        "members": list(env.keys()),
    }


def build_reply(payload, key, iv, consts, signature=None):
    """Backend side: a signed reply under the request's key and IV."""
    plain = payload if isinstance(payload, bytes) else compact_json(payload)
    if signature is None:
        signature = md5_hex(plain + consts.reply1 + key + consts.reply2 + iv)
    data = base64.b64encode(aes_cbc_encrypt(plain, key, iv)).decode()
    return json.dumps({"data": data, "signature": signature}, separators=(",", ":")).encode()


def open_reply(body, key, iv, consts):
    env = json.loads(body)
    plain = aes_cbc_decrypt(base64.b64decode(env["data"]), key, iv)
    ok = md5_hex(plain + consts.reply1 + key + consts.reply2 + iv) == str(env.get("signature", "")).lower()
    return {"verified": ok, "payload": json.loads(plain)}


# --- log files ----------------------------------------------------------------

def decrypt_log(data, private_pem):
    """Returns {"key_ok", "end", "lines": [{time, level, session, pid, user, text}], "bad": [...]}."""
    priv = load_private(private_pem)
    key = iv = None
    out = {"headers": 0, "end": False, "lines": [], "bad": []}
    for raw in data.split(b"\n"):
        if not raw:
            continue
        if raw.startswith(LOG_HEADER):
            wrapped = base64.b64decode(raw[len(LOG_HEADER):])
            plain = priv.decrypt(wrapped, OAEP_SHA1)
            key, iv = plain[:32], plain[33:]
            if len(plain) != 49 or plain[32:33] != b"|":
                raise ValueError("wrapped key is not K|V")
            out["headers"] += 1
            continue
        if raw == LOG_END:
            out["end"] = True
            continue
        m = LINE_RE.match(raw)
        if not m or key is None:
            out["bad"].append(raw.decode("latin-1"))
            continue
        text = aes_cbc_decrypt(base64.b64decode(m.group(6)), key, iv).decode("utf-8")
        out["lines"].append({
            "time": m.group(1).decode(), "level": m.group(2).decode(), "session": m.group(3).decode(),
            "pid": int(m.group(4)), "user": m.group(5).decode("latin-1"), "text": text,
        })
    return out


# --- Store.zv -----------------------------------------------------------------

def store_key_iv(settings):
    return (settings.get("storeKey", STORE_KEY.decode()).encode(),
            settings.get("storeIv", STORE_IV.decode()).encode())


def read_store(data, key=STORE_KEY, iv=STORE_IV):
    if re.search(rb"[^A-Za-z0-9+/=]", data):
        raise ValueError("Store.zv holds more than Base64")
    return aes_cbc_decrypt(base64.b64decode(data, validate=True), key, iv)


def write_store(obj_text, key=STORE_KEY, iv=STORE_IV):
    return base64.b64encode(aes_cbc_encrypt(obj_text, key, iv))


# --- account files (Configs/<hex of the lower-case name>.zv) -----------------

def account_key_iv(settings):
    return (settings.get("accountKey", ACCOUNT_KEY.decode()).encode(),
            settings.get("accountIv", ACCOUNT_IV.decode()).encode())


def account_file_name(name):
    return name.strip().lower().encode("utf-8").hex().upper() + ".zv"


# --- proxy loader files (the resource list's encrypted loader movies) ---------

def proxy_key_iv(settings):
    return (settings.get("proxyKey", PROXY_KEY.decode()).encode(),
            settings.get("proxyIv", PROXY_IV.decode()).encode())


# --- command line -------------------------------------------------------------

def _b64(b):
    return b.decode("latin-1")


def main(argv):
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("genkey")
    g.add_argument("outdir")
    g.add_argument("--bits", type=int, default=2048)
    r = sub.add_parser("rsa-decrypt")
    r.add_argument("--private", required=True)
    r.add_argument("--padding", choices=("oaep", "pkcs1"), required=True)
    for name in ("open-request", "reply", "open-reply", "seal-request"):
        p = sub.add_parser(name)
        p.add_argument("--deployment", required=True)
        p.add_argument("--private")
        p.add_argument("--key")
        p.add_argument("--iv")
        p.add_argument("--signature")
    d = sub.add_parser("decrypt-log")
    d.add_argument("--private", required=True)
    d.add_argument("file")
    for name in ("read-store", "write-store", "read-account"):
        s = sub.add_parser(name)
        s.add_argument("file")
        s.add_argument("--deployment")
    w = sub.add_parser("write-account")
    w.add_argument("dir")
    w.add_argument("name")
    w.add_argument("--deployment")
    x = sub.add_parser("write-proxy")
    x.add_argument("file")
    x.add_argument("--deployment")
    a = ap.parse_args(argv)
    out = sys.stdout.buffer

    if a.cmd == "genkey":
        priv, pub = generate_keypair(a.bits)
        os.makedirs(a.outdir, exist_ok=True)
        with open(os.path.join(a.outdir, "private.pem"), "wb") as f:
            f.write(priv)
        with open(os.path.join(a.outdir, "public.pem"), "wb") as f:
            f.write(pub)
        pkcs1 = load_private(priv).public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.PKCS1)
        with open(os.path.join(a.outdir, "public-pkcs1.pem"), "wb") as f:
            f.write(pkcs1)
        ecpub = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        with open(os.path.join(a.outdir, "ec-public.pem"), "wb") as f:
            f.write(ecpub)
        return 0
    if a.cmd == "rsa-decrypt":
        with open(a.private, "rb") as f:
            priv = load_private(f.read())
        pad = OAEP_SHA1 if a.padding == "oaep" else apadding.PKCS1v15()
        out.write(priv.decrypt(base64.b64decode(sys.stdin.buffer.read()), pad))
        return 0
    if a.cmd == "decrypt-log":
        with open(a.private, "rb") as f:
            priv = f.read()
        with open(a.file, "rb") as f:
            data = f.read()
        out.write(json.dumps(decrypt_log(data, priv), ensure_ascii=False).encode())
        return 0
    if a.cmd in ("read-store", "write-store"):
        key, iv = store_key_iv(read_deployment(a.deployment))
        if a.cmd == "read-store":
            with open(a.file, "rb") as f:
                out.write(read_store(f.read(), key, iv))
        else:
            with open(a.file, "wb") as f:
                f.write(write_store(sys.stdin.buffer.read(), key, iv))
        return 0

    if a.cmd == "read-account":
        key, iv = account_key_iv(read_deployment(a.deployment))
        with open(a.file, "rb") as f:
            out.write(read_store(f.read(), key, iv))
        return 0
    if a.cmd == "write-account":
        key, iv = account_key_iv(read_deployment(a.deployment))
        path = os.path.join(a.dir, account_file_name(a.name))
        with open(path, "wb") as f:
            f.write(write_store(sys.stdin.buffer.read(), key, iv))
        out.write(path.encode())
        return 0

    if a.cmd == "write-proxy":
        key, iv = proxy_key_iv(read_deployment(a.deployment))
        data = aes_cbc_encrypt(sys.stdin.buffer.read(), key, iv)
        with open(a.file, "wb") as f:
            f.write(data)
        out.write(md5_hex(data).encode())
        return 0

    settings = read_deployment(a.deployment)
    consts = Constants.from_deployment(settings)
    body = sys.stdin.buffer.read()
    if a.cmd == "open-request":
        with open(a.private, "rb") as f:
            r = open_request(body, f.read(), consts)
        out.write(json.dumps({
            "key": _b64(r["key"]), "iv": _b64(r["iv"]), "plain": r["plain"].decode("utf-8"),
            "verified": r["verified"], "members": r["members"],
        }, ensure_ascii=False).encode())
    elif a.cmd == "reply":
        out.write(build_reply(body, a.key.encode(), a.iv.encode(), consts, a.signature))
    elif a.cmd == "open-reply":
        r = open_reply(body, a.key.encode(), a.iv.encode(), consts)
        out.write(json.dumps(r, ensure_ascii=False).encode())
    elif a.cmd == "seal-request":
        pem = settings["backendPublicKey"].encode()
        sealed, key, iv = seal_request(pem, body, consts)
        out.write(json.dumps({"body": _b64(sealed), "key": _b64(key), "iv": _b64(iv)}).encode())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
