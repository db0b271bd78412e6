"""A tour of pelorin_remote: identity, scripts, sequences, errors, parallel use.

Run it against the simulated gateway with `bash tools/demo.sh`, or by hand,
with a gateway that expects the audience (the "aud" claim) of the demo's
tokens, pelorin-demo unless --audience names another:

    export PELORIN_SIM_SECRET="$(python3 -c 'import secrets; print(secrets.token_hex(32))')"
    python3 -m pelorin_remote.testing --port 8080 --audience pelorin-demo --script scripts/lights --script scripts/fog=ERROR --project projects/show &
    python3 examples/demo.py --url ws://127.0.0.1:8080

The token is minted here from the secret that the gateway checks it with;
the secret is read from the environment so that it never shows in a
process list.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import secrets
import socket
import sys
import time

import jwt

import pelorin_remote
from pelorin_remote import PelorinError

SCRIPT = "scripts/lights"
BROKEN_SCRIPT = "scripts/fog"
PROJECT = "projects/show"


def mint_token(secret: str, audience: str, lifetime_seconds: int = 300) -> str:
    now = int(time.time())
    claims = {"sub": "demo", "aud": audience, "iat": now, "exp": now + lifetime_seconds}
    return jwt.encode(claims, secret, algorithm="HS256")


def free_loopback_port() -> int:
    """A port where nothing listens (as long as nobody takes it meanwhile)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


async def tour(system: pelorin_remote.Pelorin) -> None:
    info = await system.query_system_info()
    print(f"system: serial {info.serial}, version {info.version}, name {info.name!r}")

    script = await system.start_script(SCRIPT)
    print(f"start_script({SCRIPT!r}) -> status {script.status}")
    script = await system.stop_script(SCRIPT)
    print(f"stop_script({SCRIPT!r})  -> status {script.status}")
    script = await system.start_script(BROKEN_SCRIPT)
    print(f"start_script({BROKEN_SCRIPT!r})    -> status {script.status}")

    sequence = await system.play_sequence(PROJECT)
    print(f"play_sequence({PROJECT!r}) -> sequence id {sequence.id}")


def show_failure(label: str, error: PelorinError) -> None:
    """The failure's class and text after the label, and its note below them."""
    print(f"{label:<16}{type(error).__name__}: {error}")
    for note in getattr(error, "__notes__", []):
        print(" " * 16 + note)


async def show_errors(system: pelorin_remote.Pelorin, url: str, audience: str) -> None:
    # The token travels with every request, so a bad one is noticed by the
    # gateway at the first operation, not when connecting.
    async with pelorin_remote.connect(url, mint_token(secrets.token_hex(32), audience)) as forged:
        try:
            await forged.query_system_info()
        except PelorinError as error:
            show_failure("bad token:", error)

    try:
        await system.start_script("scripts/missing")
    except PelorinError as error:
        show_failure("unknown script:", error)

    try:
        await pelorin_remote.connect(f"ws://127.0.0.1:{free_loopback_port()}", "token", open_timeout=5)
    except PelorinError as error:
        show_failure("nobody there:", error)


async def in_parallel(url: str, token: str, count: int, timeout_seconds: float) -> None:
    # Each connected object has a connection of its own and runs its
    # operations one at a time; different objects run side by side.
    systems = await asyncio.wait_for(
        asyncio.gather(*(pelorin_remote.connect(url, token) for _ in range(count))), timeout_seconds
    )
    try:
        plays = await asyncio.wait_for(
            asyncio.gather(*(system.play_sequence(PROJECT) for system in systems)), timeout_seconds
        )
    finally:
        await asyncio.gather(*(system.close() for system in systems))
    print(f"{count} connections played {PROJECT!r} as sequences {', '.join(p.id for p in plays)}")


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--url", required=True, help="gateway URL, ws://HOST:PORT")
    parser.add_argument("--audience", default="pelorin-demo", help='the "aud" claim the gateway expects')
    args = parser.parse_args()
    secret = os.environ.get("PELORIN_SIM_SECRET")
    if not secret:
        parser.error("set PELORIN_SIM_SECRET to the gateway's signing secret")
    token = mint_token(secret, args.audience)

    # Leaving the block closes the connection (a close frame, then the socket).
    async with pelorin_remote.connect(args.url, token) as system:
        await tour(system)
        print()
        await show_errors(system, args.url, args.audience)
    print()
    await in_parallel(args.url, token, count=4, timeout_seconds=10)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
