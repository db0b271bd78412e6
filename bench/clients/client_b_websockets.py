"""Client B: the gateway protocol on PyPI's websockets (asyncio API).

One reader task per connection reads every message and resolves the waiting
future by request id; requests are sent from the caller's task.
"""

from __future__ import annotations

import asyncio
import ssl

from websockets.asyncio.client import ClientConnection, connect
from websockets.exceptions import ConnectionClosed

from wire import GatewayError, GatewaySession


class Connection(GatewaySession):
    def __init__(self, ws: ClientConnection, token: str) -> None:
        super().__init__(token)
        self._ws = ws
        self._send_text = ws.send
        self._reader = asyncio.create_task(self._read_all())

    async def _read_all(self) -> None:
        try:
            async for text in self._ws:
                self._on_text(text)
        except ConnectionClosed as error:
            self._on_closed(error)
        except Exception as error:  # a bad message ends the connection
            self._on_closed(error)
            await self._ws.close()
        else:
            self._on_closed(GatewayError("closed by the gateway"))

    async def close(self) -> None:
        await self._ws.close()
        await self._reader


class Client:
    name = "B"
    library = "websockets"

    def __init__(self, ca_file: str | None = None) -> None:
        self._ssl = ssl.create_default_context(cafile=ca_file) if ca_file else None

    async def connect(self, url: str, token: str) -> Connection:
        return Connection(await connect(url, ssl=self._ssl), token)

    async def close(self, connection: Connection) -> None:
        await connection.close()

    async def aclose(self) -> None:
        pass
