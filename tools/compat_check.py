"""Imports pelorin_remote with the running interpreter and runs a connect and
a failed connect against a minimal WebSocket gateway on loopback, then what
Python's own tools see of the module: help(), inspect's signatures, pickled
results and the ResourceWarning of a connection dropped unclosed. Needs
nothing beyond the standard library, so that it runs on any CPython 3.9+.
Used by tools/compat.sh; prints "ok" and exits 0 when all went well."""

import asyncio
import base64
import gc
import hashlib
import inspect
import pickle
import pydoc
import socket
import sys
import warnings

import pelorin_remote

ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


async def main() -> None:
    assert pelorin_remote.__all__[:3] == ["connect", "Pelorin", "PelorinError"], pelorin_remote.__all__
    for name in ("PelorinSystemInfo", "Script", "PlayingSequence", "Fleet", "Outcome", "InventoryError"):
        assert name in pelorin_remote.__all__, (name, pelorin_remote.__all__)
    # The fleet's parts that need no gateway: systems, selections and shards.
    systems = [pelorin_remote.System(f"s{i}", f"ws://127.0.0.1:{i + 1}", "t" * 20, tags={"even" if i % 2 == 0 else "odd"})
               for i in range(6)]
    fleet = pelorin_remote.Fleet(systems)
    assert [s.name for s in fleet.select(tags=["even"]).systems] == ["s0", "s2", "s4"]
    assert sorted(s.name for i in range(1, 4) for s in fleet.shard(i, 3).systems) == [s.name for s in systems]
    closed = asyncio.Event()

    async def gateway(reader, writer):
        # Answers the WebSocket handshake, then waits for the client to go.
        head = await reader.readuntil(b"\r\n\r\n")
        key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + ACCEPT_GUID).digest())
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        await writer.drain()
        await reader.read()
        writer.close()
        closed.set()

    server = await asyncio.start_server(gateway, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    system = await pelorin_remote.connect("ws://127.0.0.1:%d" % port, "token")
    assert type(system) is pelorin_remote.Pelorin, system
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del system
        await asyncio.wait_for(closed.wait(), 5)  # dropping it closes the socket
        gc.collect()
    unclosed = [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)]
    assert unclosed == ["unclosed <Pelorin ws://127.0.0.1:%d open>" % port], unclosed
    server.close()

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        refused = probe.getsockname()[1]
    try:
        await pelorin_remote.connect("ws://127.0.0.1:%d" % refused, "token")
    except pelorin_remote.PelorinError as error:
        assert error.args[0].startswith("Communication error: IO error: "), error.args
        # Where it tried, and the note that says so: an attribute on every
        # version (tracebacks print it from 3.11 on), pickled with the rest.
        assert (error.host, error.port) == ("127.0.0.1", refused), (error.host, error.port)
        assert error.__notes__ == ["while connecting to host 127.0.0.1, port %d" % refused], error.__notes__
        copy = pickle.loads(pickle.dumps(error))
        assert (type(copy), copy.args, vars(copy)) == (type(error), error.args, vars(error)), vars(copy)
    else:
        raise AssertionError("connect to a refused port succeeded")


def introspection() -> None:
    pydoc.render_doc(pelorin_remote)
    connect = inspect.signature(pelorin_remote.connect)
    options = ", ".join(f"{name}={default!r}" for name, _type, default, _doc in pelorin_remote._native._connect_options)
    assert str(connect) == f"(url, auth_token, *, {options})", connect
    start = inspect.signature(pelorin_remote.Pelorin.start_script)
    assert str(start) == "(self, /, script_path, *, timeout=None)", start
    info = pelorin_remote._restore_result(pelorin_remote.PelorinSystemInfo, ("SN", None, "1.0"))
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(info, protocol)) == info


introspection()
asyncio.run(main())
print("ok")
sys.stdout.flush()
