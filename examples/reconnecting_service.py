"""A service that keeps its connection across gateway restarts.

It asks the system for its identity every few seconds, for ever (or for
--calls calls), and connects again whenever the connection ends: the gateway
restarted, the network failed, a proxy answered 503 meanwhile. Connecting is
retried with a growing wait; a failure that retrying can't mend (a bad URL,
TLS, a refused token) ends it.

    PELORIN_URL=ws://127.0.0.1:8080 PELORIN_TOKEN=... python3 examples/reconnecting_service.py
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os

import pelorin_remote


async def serve(url: str, token: str, interval: float, calls: int | None) -> None:
    made = 0
    async for system in pelorin_remote.connect(url, token, reconnect_wait=0.2, max_reconnect_wait=5.0):
        try:
            while calls is None or made < calls:
                info = await system.query_system_info(timeout=10)
                made += 1
                print(f"{made}: {info.name} is up (version {info.version})", flush=True)
                await asyncio.sleep(interval)
            return
        except pelorin_remote.ConnectionClosed as error:
            # The call's request never left, or asked nothing that changes
            # the system: connect again and go on.
            print(f"connection lost ({error.reason}); connecting again", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--interval", type=float, default=5.0, help="seconds between two calls")
    parser.add_argument("--calls", type=int, default=None, help="stop after this many calls")
    arguments = parser.parse_args()
    # The reconnections, and why each connect failed, are logged at WARNING and INFO.
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")
    asyncio.run(serve(os.environ["PELORIN_URL"], os.environ["PELORIN_TOKEN"], arguments.interval, arguments.calls))


if __name__ == "__main__":
    main()
