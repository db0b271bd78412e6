"""The gateway as a command: python -m pelorin_remote.testing [options] (see --help)."""

from __future__ import annotations

import asyncio
import logging
import signal
import sys

from websockets.asyncio.server import serve

from ._faults import Faults
from ._options import Options, parse_options
from ._schema import CatalogueMismatch, build_gateway_schema
from ._server import LOGGER_NAME, Gateway, listening_url


async def run(options: Options) -> None:
    gateway = Gateway(build_gateway_schema(), options.system, options.tokens, Faults(options.latency_seconds))
    # No compression: a real gateway's clients do not negotiate it either.
    async with serve(gateway.serve_connection, options.host, options.port, compression=None,
                     ssl=options.tls) as server:
        print(listening_url(server, options.tls), flush=True)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for signum in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(signum, stop.set)
        await stop.wait()
        logging.getLogger(LOGGER_NAME).info("stopping")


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
    except CatalogueMismatch as error:
        sys.exit(f"sim-gateway: cannot serve the module's operations: {error}")

