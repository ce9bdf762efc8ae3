#!/usr/bin/python3
"""Writes vectors.json: known answers for docs/sealed-format.md.

Run once; the output is checked in and both the program (tests/seal) and the phone page
(tests/seal/seal_vectors.mjs) must reproduce it byte for byte. The bytes come from a third
implementation (Python's cryptography package: HKDF and AES-GCM), so neither side grades
itself.
"""
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC = b"\x89FPSEAL\n"


def pattern(n):
    return bytes((i * 31 + 7) % 256 for i in range(n))


def seal(key, salt, code, chunk, media_type, plain):
    header = MAGIC + bytes([1]) + struct.pack(">I", chunk) + salt + bytes([len(code)]) + code
    derived = HKDF(algorithm=hashes.SHA256(), length=44, salt=salt,
                   info=b"fernpaste sealed image v1").derive(key)
    aead, base = AESGCM(derived[:32]), derived[32:]
    metadata = struct.pack(">Q", len(plain)) + bytes([len(media_type)]) + media_type
    records = [metadata.ljust(64, b"\0")]
    records += [plain[i:i + chunk] for i in range(0, len(plain), chunk)]
    out = header
    for index, record in enumerate(records):
        flag = 1 if index == len(records) - 1 else 0
        nonce = bytes(a ^ b for a, b in zip(base, b"\0\0\0" + struct.pack(">QB", index, flag)))
        out += aead.encrypt(nonce, record, header)
    return out


CASES = [
    # name, code, chunk bytes, media type, plaintext (hex, or a pattern's length)
    ("one record of content", "123456", 65536, "image/png",
     b"\x89PNG\r\n\x1a\nnot really a picture, only its first bytes"),
    ("three records, the last short", "654321", 16, "image/jpeg", pattern(40)),
    ("two full records", "000042", 16, "image/webp", pattern(32)),
    ("one byte per record", "999999", 1, "image/gif", b"GIF89a"),
    ("default chunks, 70,000 bytes", "314159", 65536, "image/heic", 70000),
]


def main():
    key = bytes(range(32))
    salt = bytes(range(0xA0, 0xC0))
    vectors = []
    for name, code, chunk, media_type, plain in CASES:
        entry = {"name": name, "key": key.hex(), "salt": salt.hex(), "code": code,
                 "chunkBytes": chunk, "mediaType": media_type}
        if isinstance(plain, int):
            entry["plainPattern"] = plain
            plain = pattern(plain)
        else:
            entry["plain"] = plain.hex()
        sealed = seal(key, salt, code.encode(), chunk, media_type.encode(), plain)
        if len(sealed) > 4096:
            entry["sealedSha256"] = hashlib.sha256(sealed).hexdigest()
            entry["sealedBytes"] = len(sealed)
        else:
            entry["sealed"] = sealed.hex()
        vectors.append(entry)
    json.dump({"plainPattern": "byte i is (i * 31 + 7) mod 256", "vectors": vectors},
              sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
