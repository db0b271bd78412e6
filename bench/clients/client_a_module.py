"""Client A: the pelorin_remote extension module itself.

Its connected object has the same four operations as the other clients'
connections. It has no close operation: a connection closes when the last
reference to it goes, which is what `close` below lets happen.
"""

from __future__ import annotations

import pelorin_remote


class Client:
    name = "A"
    library = "pelorin_remote"

    async def connect(self, url: str, token: str) -> pelorin_remote.Pelorin:
        return await pelorin_remote.connect(url, token)

    async def close(self, connection: pelorin_remote.Pelorin) -> None:
        pass

    async def aclose(self) -> None:
        pass
