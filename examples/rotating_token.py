"""Rotating the token before it expires, on a connection that stays open.

The token is read from a file that something else keeps fresh (an identity
provider's agent, a sidecar, a cron job). Before each call the program looks
at the expiry ("exp") of the token it uses; once that is less than --margin
seconds away it reads the file again and hands the new token to the open
connection with set_auth_token(): nothing is reconnected.

    PELORIN_URL=ws://127.0.0.1:8080 PELORIN_TOKEN_FILE=token.jwt python3 examples/rotating_token.py
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import json
import os
import time
from pathlib import Path

import pelorin_remote


def expiry(token: str) -> float:
    """The token's "exp" claim. Only read, not verified: the gateway verifies it."""
    payload = token.split(".")[1]
    claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
    return float(claims["exp"])


class TokenSource:
    def __init__(self, path: Path, margin: float) -> None:
        self.path = path
        self.margin = margin
        self.token = self._read()

    def _read(self) -> str:
        return self.path.read_text().strip()

    def renewed(self) -> str | None:
        """A newer token when the one in use expires within the margin, else None."""
        if expiry(self.token) - time.time() > self.margin:
            return None
        token = self._read()
        if token == self.token:
            return None  # not renewed yet: the next check tries again
        self.token = token
        return token


async def run(url: str, tokens: TokenSource, interval: float, calls: int) -> None:
    async with pelorin_remote.connect(url, tokens.token) as system:
        for number in range(1, calls + 1):
            token = tokens.renewed()
            if token is not None:
                system.set_auth_token(token)
                print(f"{number}: token renewed, valid until {time.strftime('%H:%M:%S', time.localtime(expiry(token)))}", flush=True)
            script = await system.start_script("scripts/lights", timeout=10)
            print(f"{number}: scripts/lights is {script.status}", flush=True)
            await asyncio.sleep(interval)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--interval", type=float, default=60.0, help="seconds between two calls")
    parser.add_argument("--calls", type=int, default=10)
    parser.add_argument("--margin", type=float, default=300.0, help="renew when the token expires within this many seconds")
    arguments = parser.parse_args()
    tokens = TokenSource(Path(os.environ["PELORIN_TOKEN_FILE"]), arguments.margin)
    asyncio.run(run(os.environ["PELORIN_URL"], tokens, arguments.interval, arguments.calls))


if __name__ == "__main__":
    main()
