"""Command-line options of the simulated gateway."""

from __future__ import annotations

import argparse
import os
import ssl
from dataclasses import dataclass
from pathlib import Path

from ._auth import TokenPolicy
from ._system import ScriptStatus, SimulatedSystem, SystemIdentity

SECRET_ENV = "PELORIN_SIM_SECRET"


@dataclass(frozen=True)
class Options:
    host: str
    port: int
    tokens: TokenPolicy
    system: SimulatedSystem
    latency_seconds: float
    verbose: bool
    tls: ssl.SSLContext | None = None  # wss:// when set


def _script(text: str) -> tuple[str, ScriptStatus]:
    path, _, status = text.rpartition("=") if "=" in text else (text, "", "LOADED")
    try:
        return path, ScriptStatus(status)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"script state must be one of {', '.join(s.value for s in ScriptStatus)}"
        ) from None


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python -m pelorin_remote.testing",
        description="Simulated Pelorin gateway. Prints its URL (ws://HOST:PORT, or wss:// with "
        "--tls-cert) as the first line of standard output once it listens; logs one line per "
        "request to standard error.",
        epilog=f"The HS256 signing secret (at least 32 bytes) is read from the file given with "
        f"--secret-file, else from the environment variable {SECRET_ENV}. There is no default: "
        f"for development, export a random one, e.g. {SECRET_ENV}=$(openssl rand -hex 32).",
    )
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default: %(default)s)")
    p.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one (default)")
    tls = p.add_argument_group("TLS (wss://)")
    tls.add_argument("--tls-cert", type=Path, metavar="PEM",
                     help="serve wss:// with this certificate (chain), leaf first")
    tls.add_argument("--tls-key", type=Path, metavar="PEM", help="the certificate's private key")
    auth = p.add_argument_group("tokens")
    auth.add_argument("--secret-file", type=Path, help="file holding the signing secret")
    auth.add_argument("--audience", help='accept only tokens whose "aud" names this audience')
    auth.add_argument("--issuer", help='accept only tokens whose "iss" is this issuer')
    auth.add_argument(
        "--require-claims",
        default="exp",
        help='comma-separated claims every token must carry (default: %(default)s; "" for none)',
    )
    auth.add_argument("--leeway", type=float, default=0.0, help="clock leeway in seconds for exp/nbf/iat")
    system = p.add_argument_group("simulated system")
    system.add_argument("--serial", default="SIM-0001")
    system.add_argument("--version", dest="system_version", default="1.0.0")
    system.add_argument("--name", default="Pelorin Simulator")
    system.add_argument("--no-name", action="store_true", help="report no name (null)")
    system.add_argument(
        "--script",
        dest="scripts",
        action="append",
        type=_script,
        default=[],
        metavar="PATH[=STATE]",
        help="a script the system knows, in state LOADED (default), RUNNING or ERROR; repeatable",
    )
    system.add_argument(
        "--project", dest="projects", action="append", default=[], metavar="PATH",
        help="a project whose sequence can be played; repeatable",
    )
    p.add_argument("--latency", type=float, default=0.0, help="seconds to wait before each answer")
    p.add_argument("--verbose", action="store_true", help="also log connections opening and closing")
    return p


def _secret(p: argparse.ArgumentParser, secret_file: Path | None) -> bytes:
    if secret_file is not None:
        try:
            return secret_file.read_bytes().strip()
        except OSError as error:
            p.error(f"cannot read the secret file: {error}")
    secret = os.environ.get(SECRET_ENV)
    if not secret:
        p.error(f"no signing secret: set {SECRET_ENV} or pass --secret-file")
    return secret.encode()


def _tls(p: argparse.ArgumentParser, cert: Path | None, key: Path | None) -> ssl.SSLContext | None:
    if cert is None and key is None:
        return None
    if cert is None or key is None:
        p.error("--tls-cert and --tls-key go together")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    try:
        context.load_cert_chain(cert, key)
    except (OSError, ssl.SSLError) as error:
        p.error(f"cannot load the TLS certificate and key: {error}")
    return context


def parse_options(argv: list[str] | None = None) -> Options:
    p = parser()
    args = p.parse_args(argv)
    try:
        tokens = TokenPolicy(
            secret=_secret(p, args.secret_file),
            audience=args.audience,
            issuer=args.issuer,
            required_claims=tuple(c for c in args.require_claims.split(",") if c),
            leeway_seconds=args.leeway,
        )
    except ValueError as error:
        p.error(str(error))
    identity = SystemIdentity(args.serial, args.system_version, None if args.no_name else args.name)
    system = SimulatedSystem(identity, dict(args.scripts), frozenset(args.projects))
    tls = _tls(p, args.tls_cert, args.tls_key)
    return Options(args.host, args.port, tokens, system, args.latency, args.verbose, tls)
