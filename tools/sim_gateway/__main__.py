"""Entry point: python -m tools.sim_gateway [options] (see --help)."""

from __future__ import annotations

import asyncio
import logging
import signal
import sys

from websockets.asyncio.server import serve

from .options import Options, parse_options
from .schema import build_gateway_schema
from .server import Gateway


async def run(options: Options) -> None:
    gateway = Gateway(build_gateway_schema(), options.system, options.tokens, options.latency_seconds)
    # No compression: a real gateway's clients do not negotiate it either.
    async with serve(gateway.serve_connection, options.host, options.port, compression=None,
                     ssl=options.tls) as server:
        host, port = server.sockets[0].getsockname()[:2]
        shown_host = f"[{host}]" if ":" in host else host
        print(f"{'wss' if options.tls else 'ws'}://{shown_host}:{port}", flush=True)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for signum in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(signum, stop.set)
        await stop.wait()
        logging.getLogger("sim_gateway").info("stopping")


def main() -> None:
    options = parse_options()
    logging.basicConfig(
        stream=sys.stderr,
        level=logging.DEBUG if options.verbose else logging.INFO,
        format="%(asctime)s sim-gateway %(message)s",
    )
    # websockets logs handshake failures and the like on its own loggers.
    logging.getLogger("websockets").setLevel(logging.WARNING)
    try:
        asyncio.run(run(options))
    except OSError as error:  # the address is taken, or not this machine's
        sys.exit(f"sim-gateway: cannot listen on {options.host}:{options.port}: {error}")


if __name__ == "__main__":
    main()
