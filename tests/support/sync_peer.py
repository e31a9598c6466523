#!/usr/bin/env python3
"""An independent workstation-sync peer for tests, written from
docs/workstation-sync.md only. It runs either side of the handshake over TCP,
then exchanges sealed frames (the client sends --frames payloads and expects
each back unchanged; the server sends back every frame it opens), and can
send scripted malformed messages. With --request the client sends sync
requests instead of payloads and records what comes back.

Exit status 0 when every connection completed; 1 otherwise (the reason on
standard error). With --record FILE it writes one JSON line per event: every
handshake frame it received ({"conn": i, "received": text}) and each
connection's outcome ({"conn": i, "result": "ok" or the error}).
"""
import argparse
import hashlib
import hmac
import json
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PROTOCOL_LABEL = b"kestro-sync-v1"
SERVER_ROLE = b"server"
CLIENT_ROLE = b"client"
C2S = b"c->s"
S2C = b"s->c"
HANDSHAKE_LIMIT = 4096
MAX_FRAME_LEN = 67108864


class PeerError(Exception):
    pass


def read_exact(sock, n, what):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise PeerError(f"{what}: early eof")
        out += chunk
    return out


def read_frame(sock, limit):
    (n,) = struct.unpack(">I", read_exact(sock, 4, "read frame len"))
    if n > limit:
        raise PeerError(f"frame too large: {n} bytes (max {limit})")
    return read_exact(sock, n, "read frame body")


def write_frame(sock, body):
    sock.sendall(struct.pack(">I", len(body)) + body)


def proof(key, role, transcript):
    return hmac.new(key, PROTOCOL_LABEL + role + transcript, hashlib.sha256).digest()


def transcript(nc, ns, client_node, server_node):
    c = client_node.encode()
    s = server_node.encode()
    return nc + ns + struct.pack(">Q", len(c)) + c + struct.pack(">Q", len(s)) + s


def direction_key(key, nc, ns, suffix):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=nc + ns, info=PROTOCOL_LABEL + suffix).derive(key)


def message(fields, overrides):
    """Compact JSON with the keys in order; overrides give raw JSON values."""
    parts = []
    for k, v in fields:
        raw = overrides.get(k, json.dumps(v, separators=(",", ":")))
        parts.append(json.dumps(k) + ":" + raw)
    for k, raw in overrides.items():
        if k not in dict(fields):
            parts.append(json.dumps(k) + ":" + raw)
    return ("{" + ",".join(parts) + "}").encode()


def read_message(body, keys):
    obj = json.loads(body.decode("utf-8"))
    if not isinstance(obj, dict):
        raise PeerError("sync handshake: not an object")
    for k, t in keys:
        if k not in obj or not isinstance(obj[k], t) or isinstance(obj[k], bool):
            raise PeerError(f"sync handshake: missing or bad {k}")
    return obj


def unhex(text, what):
    try:
        return bytes.fromhex(text) if len(text) % 2 == 0 and all(c in "0123456789abcdefABCDEF" for c in text) else None
    except ValueError:
        return None


class Channel:
    def __init__(self, send_key, receive_key):
        self.send = AESGCM(send_key)
        self.receive = AESGCM(receive_key)
        self.sent = 0
        self.received = 0

    @staticmethod
    def nonce(k):
        return b"\0\0\0\0" + struct.pack(">Q", k)

    def write(self, sock, plaintext):
        body = self.send.encrypt(self.nonce(self.sent), plaintext, None)
        self.sent += 1
        write_frame(sock, body)

    def read(self, sock):
        body = read_frame(sock, MAX_FRAME_LEN)
        try:
            plaintext = self.receive.decrypt(self.nonce(self.received), body, None)
        except Exception:
            raise PeerError("sync: frame failed authentication")
        self.received += 1
        return plaintext


def payload(i):
    return (b"frame %d " % i) * (1 + 5000 * i)


class Recorder:
    def __init__(self, path):
        self.path = path

    def __call__(self, **event):
        if self.path:
            with open(self.path, "a") as f:
                f.write(json.dumps(event) + "\n")


def run_client(sock, args, record, conn):
    nc = os.urandom(32)
    nonce_text = nc.hex().upper() if args.upper_nonce else nc.hex()
    write_frame(sock, message([("v", 1), ("node", args.node), ("nonce", nonce_text)], args.overrides))
    body = read_frame(sock, HANDSHAKE_LIMIT)
    record(conn=conn, received=body.decode("utf-8", "replace"))
    hello = read_message(body, [("node", str), ("nonce", str), ("proof", str)])
    ns = unhex(hello["nonce"], "nonce")
    if ns is None:
        raise PeerError("sync handshake: bad nonce")
    if len(ns) != 32:
        raise PeerError("sync handshake: bad nonce length")
    t = transcript(nc, ns, args.node, hello["node"])
    ps = unhex(hello["proof"], "proof")
    if ps is None:
        raise PeerError("sync handshake: bad proof")
    if not hmac.compare_digest(ps, proof(args.key, SERVER_ROLE, t)):
        raise PeerError("sync handshake: peer does not hold this org's sync key")
    if args.expect is not None and args.expect != hello["node"]:
        raise PeerError(f"sync handshake: expected node {args.expect}, peer proved {hello['node']}")
    pc = ps if args.echo_server_proof else proof(args.key, CLIENT_ROLE, t)
    proof_overrides = {"proof": args.client_proof} if args.client_proof is not None else {}
    write_frame(sock, message([("proof", pc.hex())], proof_overrides))
    channel = Channel(direction_key(args.key, nc, ns, C2S), direction_key(args.key, nc, ns, S2C))
    if args.request is not None:
        return send_requests(sock, channel, args, record, conn)
    for i in range(args.frames):
        channel.write(sock, payload(i))
    for i in range(args.frames):
        if channel.read(sock) != payload(i):
            raise PeerError(f"frame {i} came back changed")


def send_requests(sock, channel, args, record, conn):
    """Sends the first line of the request file as one sealed frame, then
    records every frame that comes back until the server closes; each further
    line is sent after that (it should never be answered). With an empty file
    it sends nothing and waits for the server to close."""
    with open(args.request, "rb") as f:
        lines = f.read().splitlines()
    for line in lines or [None]:
        try:
            if line is not None:
                channel.write(sock, line)
        except OSError as e:
            record(conn=conn, write_failed=str(e))
            continue
        while True:
            try:
                body = channel.read(sock)
            except PeerError as e:
                if str(e) != "read frame len: early eof":
                    raise
                record(conn=conn, closed=True)
                break
            except OSError as e:
                record(conn=conn, closed=True, error=str(e))
                break
            record(conn=conn, reply=body.decode("utf-8", "replace"), length=len(body),
                   sha256=hashlib.sha256(body).hexdigest())


def run_server(sock, args, record, conn, saved):
    body = read_frame(sock, HANDSHAKE_LIMIT)
    record(conn=conn, received=body.decode("utf-8", "replace"))
    hello = read_message(body, [("v", int), ("node", str), ("nonce", str)])
    if hello["v"] != 1:
        raise PeerError(f"sync handshake: unsupported version {hello['v']}")
    nc = unhex(hello["nonce"], "nonce")
    if nc is None:
        raise PeerError("sync handshake: bad nonce")
    if len(nc) != 32:
        raise PeerError("sync handshake: bad nonce length")
    ns = os.urandom(32)
    t = transcript(nc, ns, hello["node"], args.node)
    reply = message([("node", args.node), ("nonce", ns.hex()), ("proof", proof(args.key, SERVER_ROLE, t).hex())],
                    args.overrides)
    if args.replay_hello and saved:
        reply = saved[0]
    saved.append(reply)
    write_frame(sock, reply)
    body = read_frame(sock, HANDSHAKE_LIMIT)
    record(conn=conn, received=body.decode("utf-8", "replace"))
    pc = unhex(read_message(body, [("proof", str)])["proof"], "proof")
    if pc is None:
        raise PeerError("sync handshake: bad proof")
    if not hmac.compare_digest(pc, proof(args.key, CLIENT_ROLE, t)):
        raise PeerError("sync handshake: client does not hold this org's sync key")
    channel = Channel(direction_key(args.key, nc, ns, S2C), direction_key(args.key, nc, ns, C2S))
    for _ in range(args.frames):
        channel.write(sock, channel.read(sock))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--role", choices=["client", "server"], required=True)
    p.add_argument("--connect", type=int, help="client: the port on --host")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--request", help="client: send this file's lines as requests, record the replies")
    p.add_argument("--listen-fd", type=int, help="server: an inherited listening socket")
    p.add_argument("--connections", type=int, default=1)
    p.add_argument("--key", required=True, help="the sync key as 64 hex digits")
    p.add_argument("--node", default="python-peer")
    p.add_argument("--node-length", type=int, help="use a node id of this many 'n' characters")
    p.add_argument("--expect")
    p.add_argument("--frames", type=int, default=3)
    p.add_argument("--set", action="append", default=[], help="KEY=RAWJSON in the hello this side sends")
    p.add_argument("--client-proof", help="raw JSON value of the ClientProof's proof")
    p.add_argument("--echo-server-proof", action="store_true")
    p.add_argument("--upper-nonce", action="store_true")
    p.add_argument("--replay-hello", action="store_true", help="server: resend the first connection's ServerHello")
    p.add_argument("--record")
    args = p.parse_args()
    args.key = bytes.fromhex(args.key)
    if args.node_length is not None:
        args.node = "n" * args.node_length
    args.overrides = dict(s.split("=", 1) for s in args.set)
    record = Recorder(args.record)
    status = 0
    saved = []
    listener = socket.socket(fileno=args.listen_fd) if args.role == "server" else None
    for conn in range(args.connections):
        if listener is not None:
            listener.settimeout(20)
            sock, _ = listener.accept()
        else:
            sock = socket.create_connection((args.host, args.connect), timeout=20)
        sock.settimeout(20)
        try:
            if args.role == "client":
                run_client(sock, args, record, conn)
            else:
                run_server(sock, args, record, conn, saved)
            record(conn=conn, result="ok")
        except (PeerError, OSError, ValueError) as e:
            record(conn=conn, result=str(e))
            print(f"connection {conn}: {e}", file=sys.stderr)
            status = 1
        finally:
            sock.close()
    sys.exit(status)


if __name__ == "__main__":
    main()
