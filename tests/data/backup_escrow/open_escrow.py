#!/usr/bin/env python3
"""Opens a vault-key.escrow file with its recovery code, written from the
file's description alone: base32 (most significant bit first) over the
alphabet 0-9 A-Z without I, L, O and U, Argon2id v0x13 (19456 KiB, 2 passes,
one lane, 32 bytes) over the normalised code, AES-256-GCM without associated
data. Prints the vault key text.

Usage: open_escrow.py ESCROW_FILE < code   (the code on standard input)
"""
import base64
import json
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def normalise(typed):
    out = []
    for ch in typed:
        if "a" <= ch <= "z":
            ch = ch.upper()
        ch = {"I": "1", "L": "1", "O": "0"}.get(ch, ch)
        if ch.isascii() and (ch.isdigit() or ("A" <= ch <= "Z" and ch != "U")):
            out.append(ch)
    return "".join(out)


def main():
    escrow = json.load(open(sys.argv[1], encoding="utf-8"))
    typed = sys.stdin.read()
    check_code_form(typed)
    code = normalise(typed)
    key = hash_secret_raw(code.encode(), bytes.fromhex(escrow["salt"]), time_cost=2, memory_cost=19456,
                          parallelism=1, hash_len=32, type=Type.ID, version=0x13)
    plain = AESGCM(key).decrypt(bytes.fromhex(escrow["nonce"]), bytes.fromhex(escrow["wrapped_key"]), None)
    sys.stdout.write(plain.decode("utf-8"))


def check_code_form(code):
    """A generated code is 20 bytes in base32: the standard alphabet
    translated, cut into groups of four."""
    standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
    raw = base64.b32decode(code.replace("-", "").translate(str.maketrans(ALPHABET, standard)))
    text = base64.b32encode(raw).decode().translate(str.maketrans(standard, ALPHABET))
    if len(raw) != 20 or "-".join(text[i:i + 4] for i in range(0, 32, 4)) != code:
        sys.exit("not a recovery code")


if __name__ == "__main__":
    main()
