#!/usr/bin/python3
# Writes sample.qfm and sample.plain.sha256 beside this script: 1,048,577 plain bytes (byte i is
# i mod 251) sealed as a QFM1 stream with 1 MiB segments, key 0x00..0x1f and salt 0x10..0x1f.
#
# Written apart from the agent's reader on purpose (Debian's python3-cryptography), so that the
# fixture checks the reader against a second reading of the format. Only the HKDF label is
# shared: it is read from the reader's header, the one place it is kept.
import hashlib
import pathlib
import re
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HERE = pathlib.Path(__file__).resolve().parent
HEADER = HERE.parent / "include" / "qfm_format" / "qfm.hpp"

SEGMENT = 1 << 20
PLAIN_SIZE = SEGMENT + 1
KEY = bytes(range(0x00, 0x20))
SALT = bytes(range(0x10, 0x20))


def stream_label():
    text = HEADER.read_text(encoding="utf-8")
    match = re.search(r'kStreamLabel\s*=\s*"([^"]*)"', text)
    if not match:
        raise SystemExit(f"no kStreamLabel in {HEADER}")
    return match.group(1).encode("ascii")


def seal(plain):
    header = b"QFM1" + struct.pack("<I", SEGMENT) + SALT
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=stream_label()).derive(KEY)
    aead = AESGCM(key)
    pieces = [plain[i:i + SEGMENT] for i in range(0, len(plain), SEGMENT)] or [b""]
    out = [header]
    for n, piece in enumerate(pieces):
        last = n == len(pieces) - 1
        nonce = SALT[:8] + struct.pack(">I", n)
        out.append(aead.encrypt(nonce, piece, header + (b"\x01" if last else b"\x00")))
    return b"".join(out)


def main():
    plain = bytes(i % 251 for i in range(PLAIN_SIZE))
    stream = seal(plain)
    (HERE / "sample.qfm").write_bytes(stream)
    (HERE / "sample.plain.sha256").write_text(hashlib.sha256(plain).hexdigest() + "\n")
    print(f"sample.qfm: {len(stream)} bytes, plain {len(plain)} bytes")


if __name__ == "__main__":
    main()
