"""Certificates made at test time with the openssl command (EC P-256, valid
for two days): a CA and the server certificates it signs, and a self-signed
one. Nothing here is kept beyond the test session's temporary directory.

    made = make_certificates(tmp_path)
    context = made.server_context(made.trusted)   # an ssl.SSLContext for a server
    await pelorin_remote.connect(url, token, verify=str(made.ca))
"""

from __future__ import annotations

import ssl
import subprocess
from dataclasses import dataclass
from pathlib import Path

LOOPBACK_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1"


@dataclass(frozen=True)
class KeyPair:
    cert: Path
    key: Path


@dataclass(frozen=True)
class Certificates:
    ca: Path  # the CA's certificate, PEM: what verify= takes
    other_ca: Path  # a second CA, which signed nothing here
    trusted: KeyPair  # signed by `ca`, for localhost, 127.0.0.1 and ::1
    wrong_host: KeyPair  # signed by `ca`, for gateway.example only
    names_only: KeyPair  # signed by `ca`, for localhost only (no IP address)
    self_signed: KeyPair  # its own issuer, for the loopback names

    @staticmethod
    def server_context(pair: KeyPair) -> ssl.SSLContext:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pair.cert, pair.key)
        return context


def _openssl(*args: str | Path) -> None:
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True, timeout=30)


def _new_key(path: Path) -> None:
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)


def _ca(directory: Path, name: str) -> tuple[Path, Path]:
    key, cert = directory / f"{name}.key", directory / f"{name}.pem"
    _new_key(key)
    _openssl("req", "-x509", "-new", "-key", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    return cert, key


def _server(directory: Path, name: str, names: str, issuer: tuple[Path, Path] | None) -> KeyPair:
    pair = KeyPair(directory / f"{name}.pem", directory / f"{name}.key")
    _new_key(pair.key)
    extensions = directory / f"{name}.ext"
    extensions.write_text(
        f"subjectAltName={names}\nbasicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
    )
    request = directory / f"{name}.csr"
    _openssl("req", "-new", "-key", pair.key, "-out", request, "-subj", f"/CN={name}")
    signer = ["-CA", issuer[0], "-CAkey", issuer[1], "-CAcreateserial"] if issuer else ["-key", pair.key]
    _openssl("x509", "-req", "-in", request, "-out", pair.cert, "-days", "2", "-extfile", extensions, *signer)
    return pair


def make_certificates(directory: Path) -> Certificates:
    ca = _ca(directory, "test-ca")
    other_ca, _ = _ca(directory, "other-ca")
    return Certificates(
        ca=ca[0],
        other_ca=other_ca,
        trusted=_server(directory, "trusted", LOOPBACK_NAMES, ca),
        wrong_host=_server(directory, "wrong-host", "DNS:gateway.example", ca),
        names_only=_server(directory, "names-only", "DNS:localhost", ca),
        self_signed=_server(directory, "self-signed", LOOPBACK_NAMES, None),
    )
