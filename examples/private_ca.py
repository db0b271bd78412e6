"""Connecting over wss:// to a gateway whose certificate a private CA signed.

verify= names the CA's certificate (a PEM file, a bundle of several is fine):
the gateway's certificate must lead to it and carry the URL's host. Nothing,
the token included, is sent before that check has passed.

    PELORIN_URL=wss://gateway.example:8443 PELORIN_TOKEN=... PELORIN_CA=/etc/pelorin/ca.pem python3 examples/private_ca.py
"""

from __future__ import annotations

import asyncio
import os
import sys

import pelorin_remote


async def main() -> int:
    url, token, ca = os.environ["PELORIN_URL"], os.environ["PELORIN_TOKEN"], os.environ["PELORIN_CA"]
    try:
        async with pelorin_remote.connect(url, token, verify=ca) as system:
            info = await system.query_system_info(timeout=10)
    except pelorin_remote.ConnectError as error:
        # A TLS error comes again on every try: fix the CA file or the URL.
        print(f"cannot connect to {url}: {error}", file=sys.stderr)
        return 1
    print(f"connected over TLS to {info.name} (serial {info.serial})")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
