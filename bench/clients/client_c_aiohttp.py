"""Client C: the gateway protocol on aiohttp's WebSocket client.

One ClientSession for all connections (without aiohttp's default cap of 100
pooled connections, which would hold back the 256-connection runs), and one
reader task per connection that resolves the waiting future by request id.
"""

from __future__ import annotations

import asyncio
import ssl

import aiohttp

from wire import GatewayError, GatewaySession


class Connection(GatewaySession):
    def __init__(self, ws: aiohttp.ClientWebSocketResponse, token: str) -> None:
        super().__init__(token)
        self._ws = ws
        self._send_text = ws.send_str
        self._reader = asyncio.create_task(self._read_all())

    async def _read_all(self) -> None:
        try:
            async for message in self._ws:
                if message.type == aiohttp.WSMsgType.TEXT:
                    self._on_text(message.data)
                elif message.type == aiohttp.WSMsgType.ERROR:
                    raise GatewayError(str(message.data))
        except Exception as error:  # a bad message ends the connection
            self._on_closed(error)
            await self._ws.close()
        else:
            self._on_closed(GatewayError("closed by the gateway"))

    async def close(self) -> None:
        await self._ws.close()
        await self._reader


class Client:
    name = "C"
    library = "aiohttp"

    def __init__(self, ca_file: str | None = None) -> None:
        self._session: aiohttp.ClientSession | None = None
        self._ssl = ssl.create_default_context(cafile=ca_file) if ca_file else True

    async def connect(self, url: str, token: str) -> Connection:
        if self._session is None:
            self._session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0))
        return Connection(await self._session.ws_connect(url, ssl=self._ssl), token)

    async def close(self, connection: Connection) -> None:
        await connection.close()

    async def aclose(self) -> None:
        if self._session is not None:
            await self._session.close()
