#!/usr/bin/env python3
"""Known-answer values of the handshake, computed apart from our C++.

This is a second implementation of the key agreement, the commitment, the
pairing code and sealing, written over Debian's python3-cryptography (X25519,
SHA-256, HKDF-SHA256 and ChaCha20-Poly1305 from OpenSSL) so that the values in
keys_test.cpp do not come from the code they test. It is not run
by the tests: its output was pasted into that file once.

    apt-get install python3-cryptography
    python3 crates/sv-crypto/tests/handshake_vectors.py

Change a value here only together with every client: these bytes are the wire.
"""

import hashlib
import hmac
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# The four labels shared with every client.
TRANSCRIPT_LABEL = b"sorvala-transcript2"
HKDF_SALT = b"sorvala2"
COMMIT_LABEL = b"sorvala-cmt2"
PAIRING_LABEL = b"sv-pair-2"
assert (len(TRANSCRIPT_LABEL), len(HKDF_SALT), len(COMMIT_LABEL), len(PAIRING_LABEL)) == (19, 8, 12, 9)

SEALED_HEADER = b"TL\x02\x30"

# Fixed secrets: runs of bytes, none of them already clamped (byte 0 has low
# bits set, byte 31 lacks bit 6 or has bit 7), so clamping must happen on use.
CLIENT_IDENTITY_SECRET = bytes(range(0x01, 0x21))
CLIENT_EPHEMERAL_SECRET = bytes(range(0x21, 0x41))
HOST_IDENTITY_SECRET = bytes(range(0x41, 0x61))
HOST_EPHEMERAL_SECRET = bytes(range(0x61, 0x81))
CLIENT_NONCE = bytes(range(0xA0, 0xB0))
HOST_NONCE = bytes(range(0xB0, 0xC0))


def raw_public(secret):
    key = X25519PrivateKey.from_private_bytes(secret).public_key()
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x25519(secret, public):
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(public))


def sha256(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


def hkdf_by_hand(salt, ikm, info, length):
    # RFC 5869 written out, as a check on the library's HKDF below.
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    okm, block = b"", b""
    for counter in range(1, -(-length // 32) + 1):
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        okm += block
    return okm[:length]


def seal(key, sequence, plaintext):
    seq = struct.pack(">Q", sequence)
    nonce = b"\x00\x00\x00\x00" + seq
    return SEALED_HEADER + seq + ChaCha20Poly1305(key).encrypt(nonce, plaintext, SEALED_HEADER)


def main():
    cik, cek = raw_public(CLIENT_IDENTITY_SECRET), raw_public(CLIENT_EPHEMERAL_SECRET)
    hik, hek = raw_public(HOST_IDENTITY_SECRET), raw_public(HOST_EPHEMERAL_SECRET)

    # Host side: ephemeral-ephemeral, host ephemeral with client identity,
    # host identity with client ephemeral.
    dh1 = x25519(HOST_EPHEMERAL_SECRET, cek)
    dh2 = x25519(HOST_EPHEMERAL_SECRET, cik)
    dh3 = x25519(HOST_IDENTITY_SECRET, cek)
    # The client reaches the same three.
    assert dh1 == x25519(CLIENT_EPHEMERAL_SECRET, hek)
    assert dh2 == x25519(CLIENT_IDENTITY_SECRET, hek)
    assert dh3 == x25519(CLIENT_EPHEMERAL_SECRET, hik)

    transcript = sha256(TRANSCRIPT_LABEL, cik, cek, hik, hek)
    ikm = dh1 + dh2 + dh3
    okm = HKDF(algorithm=hashes.SHA256(), length=64, salt=HKDF_SALT, info=transcript).derive(ikm)
    assert okm == hkdf_by_hand(HKDF_SALT, ikm, transcript, 64)
    client_to_host, host_to_client = okm[:32], okm[32:]

    commitment = sha256(COMMIT_LABEL, HOST_NONCE, transcript)
    digest = sha256(PAIRING_LABEL, transcript, CLIENT_NONCE, HOST_NONCE)
    v = struct.unpack(">I", digest[:4])[0] % 1_000_000
    code = "%06d" % v
    code = code[:3] + " " + code[3:]

    # The first packet each side seals carries sequence number 1. The host's is
    # a PairingDecision (code 8) that accepts; the client's a Ping (code 25).
    host_datagram = seal(host_to_client, 1, b"TL\x02\x08\x01")
    client_datagram = seal(client_to_host, 1, b"TL\x02\x19")
    # A later host packet, to pin the sequence number in the nonce.
    host_later = seal(host_to_client, 0x0102030405060708, b"TL\x02\x1a")

    for name, value in [
        ("client identity public", cik),
        ("client ephemeral public", cek),
        ("host identity public", hik),
        ("host ephemeral public", hek),
        ("dh1", dh1),
        ("dh2", dh2),
        ("dh3", dh3),
        ("transcript", transcript),
        ("client_to_host_key", client_to_host),
        ("host_to_client_key", host_to_client),
        ("commitment", commitment),
        ("pairing digest", digest),
        ("host datagram seq 1", host_datagram),
        ("client datagram seq 1", client_datagram),
        ("host datagram seq 0x0102030405060708", host_later),
    ]:
        print("%-38s %s" % (name, value.hex()))
    print("%-38s %s" % ("pairing code", code))


if __name__ == "__main__":
    main()
