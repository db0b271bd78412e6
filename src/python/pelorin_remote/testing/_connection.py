"""A server connection that can fall silent.

websockets answers pings, and the closing handshake, by itself, below the
gateway's code. A gateway that hangs does neither: while the faults say
"silent", everything the connection would write is discarded, so the
client sees no answer, no pong and no close frame, as with a gateway that
stopped responding, and goes on reading what the client sends.
"""

from __future__ import annotations

from websockets.asyncio.server import ServerConnection

from ._faults import Faults


def silenceable_connection(faults: Faults) -> type[ServerConnection]:
    class SilenceableConnection(ServerConnection):
        def send_data(self) -> None:
            if faults.silent:
                self.protocol.data_to_send()  # taken, and dropped
                return
            super().send_data()

    return SilenceableConnection
