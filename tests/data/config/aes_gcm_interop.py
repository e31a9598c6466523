#!/usr/bin/env python3
"""An independent AES-256-GCM for the sealed-value tests (Python's cryptography).

  aes_gcm_interop.py seal KEY_HEX      reads the plaintext on stdin, prints "ENC:" + hex(nonce|ct|tag)
  aes_gcm_interop.py open KEY_HEX      reads the sealed text on stdin, prints the plaintext
"""
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main() -> int:
    mode, key_hex = sys.argv[1], sys.argv[2]
    aes = AESGCM(bytes.fromhex(key_hex))
    data = sys.stdin.buffer.read()
    if mode == "seal":
        nonce = os.urandom(12)
        sys.stdout.write("ENC:" + (nonce + aes.encrypt(nonce, data, None)).hex())
    else:
        blob = bytes.fromhex(data.decode()[4:])
        sys.stdout.buffer.write(aes.decrypt(blob[:12], blob[12:], None))
    return 0


if __name__ == "__main__":
    sys.exit(main())
