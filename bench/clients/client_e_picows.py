"""Client E: the gateway protocol on picows.

picows hands every frame to a listener callback on the event loop, so the
listener itself routes answers to the waiting futures by request id; no
reader task is needed. Sending is a plain call on the transport.
"""

from __future__ import annotations

import ssl

from picows import WSFrame, WSListener, WSMsgType, WSTransport, ws_connect

from wire import GatewayError, GatewaySession


class Connection(GatewaySession, WSListener):
    def __init__(self, token: str) -> None:
        GatewaySession.__init__(self, token)
        self._transport: WSTransport | None = None
        self._fragments: list[bytes] = []

    def _send_text(self, text: str) -> None:
        self._transport.send(WSMsgType.TEXT, text.encode())

    def on_ws_connected(self, transport: WSTransport) -> None:
        self._transport = transport

    def on_ws_frame(self, transport: WSTransport, frame: WSFrame) -> None:
        kind = frame.msg_type
        if kind == WSMsgType.TEXT and frame.fin:
            self._on_text(frame.get_payload_as_bytes())
        elif kind in (WSMsgType.TEXT, WSMsgType.CONTINUATION):
            self._fragments.append(frame.get_payload_as_bytes())
            if frame.fin:
                text, self._fragments = b"".join(self._fragments), []
                self._on_text(text)
        elif kind == WSMsgType.CLOSE:
            self._on_closed(GatewayError(f"closed by the gateway: {frame.get_close_reason()}"))
            transport.disconnect()

    def on_ws_disconnected(self, transport: WSTransport) -> None:
        self._on_closed(GatewayError("disconnected"))

    async def close(self) -> None:
        self._transport.send_close()
        self._transport.disconnect()
        await self._transport.wait_disconnected()


class Client:
    name = "E"
    library = "picows"

    def __init__(self, ca_file: str | None = None) -> None:
        self._ssl = ssl.create_default_context(cafile=ca_file) if ca_file else None

    async def connect(self, url: str, token: str) -> Connection:
        _, connection = await ws_connect(lambda: Connection(token), url, ssl_context=self._ssl)
        return connection

    async def close(self, connection: Connection) -> None:
        await connection.close()

    async def aclose(self) -> None:
        pass
