"""Client A: the pelorin_remote extension module itself.

Its connected object has the same four operations as the other clients'
connections. `close` below only lets the last reference go, which closes
the socket without a closing handshake, as before the module had close().

Client A0 is the same with keep-alive pings off, to show what the default
keep-alive costs. Further options for connect (max_in_flight) are passed
through as given.
"""

from __future__ import annotations

import pelorin_remote


class Client:
    name = "A"
    library = "pelorin_remote"

    def __init__(self, ca_file: str | None = None, **connect_options) -> None:
        # wss://: the gateway's certificate checked against this CA file.
        self._options = {"verify": ca_file} if ca_file else {}
        self._options.update(connect_options)

    async def connect(self, url: str, token: str) -> pelorin_remote.Pelorin:
        return await pelorin_remote.connect(url, token, **self._options)

    async def close(self, connection: pelorin_remote.Pelorin) -> None:
        pass

    async def aclose(self) -> None:
        pass


class ClientWithoutKeepAlive(Client):
    name = "A0"
    library = "pelorin_remote, ping_interval=None"

    async def connect(self, url: str, token: str) -> pelorin_remote.Pelorin:
        return await pelorin_remote.connect(url, token, ping_interval=None, **self._options)
