#!/usr/bin/python3
"""An independent reader and writer of the backup file for the tests: Python's zipfile and Debian's cryptography.

  backup_reader.py inspect ARCHIVE PASSWORD          prints what the archive holds as JSON
  backup_reader.py write ARCHIVE PASSWORD METHOD      writes stdin's payload as a backup (deflate, bzip2, zstd)
"""
import base64
import json
import os
import subprocess
import sys
import zipfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

MEMBER = "backup.json.enc"


def key_of(password: bytes, salt: bytes) -> bytes:
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=100000).derive(password)


def extra_ids(extra: bytes) -> list:
    ids, at = [], 0
    while at + 4 <= len(extra):
        ids.append(int.from_bytes(extra[at:at + 2], "little"))
        at += 4 + int.from_bytes(extra[at + 2:at + 4], "little")
    return ids


def inspect(path: str, password: bytes) -> None:
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        info = archive.getinfo(MEMBER)
        member = archive.read(MEMBER)
    with open(path, "rb") as raw:
        head = raw.read(30)
    envelope = json.loads(member)
    salt = base64.b64decode(envelope["salt"], validate=True)
    nonce = base64.b64decode(envelope["nonce"], validate=True)
    sealed = base64.b64decode(envelope["ciphertext"], validate=True)
    payload = AESGCM(key_of(password, salt)).decrypt(nonce, sealed, None)
    json.dump({
        "names": [i.filename for i in infos],
        "method": info.compress_type,
        "flag_bits": info.flag_bits,
        "local_flag_bits": int.from_bytes(head[6:8], "little"),
        "create_system": info.create_system,
        "mode": (info.external_attr >> 16),
        "date_time": list(info.date_time),
        "extra_ids": extra_ids(info.extra),
        "member": member.decode("utf-8"),
        "repretty": json.dumps(envelope, indent=2, sort_keys=True, ensure_ascii=False),
        "salt_hex": salt.hex(),
        "nonce_hex": nonce.hex(),
        "payload": payload.decode("utf-8"),
    }, sys.stdout)


def zstd_archive(path: str, data: bytes) -> None:
    """Python's zipfile cannot write Zstandard members: write them Stored, then put in the compressed bytes."""
    packed = subprocess.run(["zstd", "-q", "-c", "-"], input=data, stdout=subprocess.PIPE, check=True).stdout
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr(MEMBER, b"\0" * len(packed))
    with open(path, "rb") as f:
        content = bytearray(f.read())
    offset = 30 + len(MEMBER)
    content[offset:offset + len(packed)] = packed
    crc = zipfile.crc32(data).to_bytes(4, "little")
    size = len(data).to_bytes(4, "little")

    def patch(header_at: int, method_at: int, crc_at: int, usize_at: int) -> None:
        content[header_at + method_at:header_at + method_at + 2] = (93).to_bytes(2, "little")
        content[header_at + crc_at:header_at + crc_at + 4] = crc
        content[header_at + usize_at:header_at + usize_at + 4] = size

    patch(0, 8, 14, 22)
    patch(content.rfind(b"PK\x01\x02"), 10, 16, 24)
    with open(path, "wb") as f:
        f.write(content)


def write(path: str, password: bytes, method: str) -> None:
    payload = sys.stdin.buffer.read()
    salt, nonce = os.urandom(16), os.urandom(12)
    sealed = AESGCM(key_of(password, salt)).encrypt(nonce, payload, None)
    envelope = json.dumps({
        "ciphertext": base64.b64encode(sealed).decode(),
        "iterations": 100000,
        "kdf": "pbkdf2-sha256",
        "nonce": base64.b64encode(nonce).decode(),
        "salt": base64.b64encode(salt).decode(),
    }, indent=2, sort_keys=True).encode()
    if method == "zstd":
        zstd_archive(path, envelope)
        return
    compression = {"deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}[method]
    with zipfile.ZipFile(path, "w", compression) as archive:
        archive.writestr("readme.txt", "another member, ignored")
        archive.writestr(MEMBER, envelope)


if __name__ == "__main__":
    if sys.argv[1] == "inspect":
        inspect(sys.argv[2], sys.argv[3].encode())
    else:
        write(sys.argv[2], sys.argv[3].encode(), sys.argv[4])
