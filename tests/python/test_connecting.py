"""connect() as a user of an asyncio networking library uses it: awaited,
in `async with` (one await, closed at the end of the block), and in
`async for`, which connects again after the connection ended."""

from __future__ import annotations

import asyncio
import errno
import logging
import pickle
import re
import socket
import struct
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable

import pytest
from certificates import Certificates
from gateway import Gateway, graphql_response, refused_url

INFO = {"system": {"serial": "SN-1", "name": "Hall", "version": "1.0"}}


def answer_info(request, connection):
    return graphql_response(request, data=INFO)


async def test_awaited_it_is_a_future_of_the_loop(pelorin_remote, gateway):
    connecting = pelorin_remote.connect(gateway.url, "token")
    assert isinstance(connecting, asyncio.Future)
    assert connecting.get_loop() is asyncio.get_running_loop()
    system = await connecting
    assert type(system) is pelorin_remote.Pelorin and await connecting is system
    await system.close()


async def test_async_with_connects_once_and_closes_at_the_end(pelorin_remote, loop_kind):
    with Gateway(answer_info) as gateway:
        async with pelorin_remote.connect(gateway.url, "token") as system:
            assert type(system) is pelorin_remote.Pelorin and not system.closed
            assert (await system.query_system_info()).serial == "SN-1"
        assert system.closed
        [connection] = gateway.wait_connections(1)
        assert connection.wait_closed() and connection.close_code_received == 1000

        # An exception in the block closes the connection too and goes on.
        with pytest.raises(KeyError):
            async with pelorin_remote.connect(gateway.url, "token") as system:
                raise KeyError("body")
        assert system.closed


async def test_async_with_a_failed_connect_raises_from_the_with(pelorin_remote):
    with pytest.raises(pelorin_remote.ConnectError, match="^Communication error: IO error: "):
        async with pelorin_remote.connect(refused_url(), "token"):
            pytest.fail("the block must not run")


async def _closed_soon(system) -> bool:
    """Breaking out of `async for` closes the connection once the loop has
    run the iterator's clean-up."""
    for _ in range(100):
        if system.closed:
            return True
        await asyncio.sleep(0.02)
    return False


def _after(seconds: float, action) -> threading.Timer:
    timer = threading.Timer(seconds, action)
    timer.start()
    return timer


async def test_async_for_reconnects_across_a_gateway_restart(pelorin_remote, loop_kind):
    first = Gateway(answer_info)
    port = first.port
    later: list[Gateway] = []
    serials = []
    closed_codes = []
    started = time.monotonic()
    try:
        async for system in pelorin_remote.connect(first.url, "token", open_timeout=2):
            try:
                serials.append((await system.query_system_info()).serial)
                if len(serials) == 1:
                    # The gateway goes away; another one comes back on its port
                    # a little later, so that the first attempts are refused.
                    first.close()
                    _after(0.8, lambda: later.append(Gateway(answer_info, port=port)))
                    await system.query_system_info()
                    pytest.fail("the gateway is gone")
                break
            except pelorin_remote.ConnectionClosed as closed:
                closed_codes.append(closed.code)
                continue
        assert serials == ["SN-1", "SN-1"]
        assert len(closed_codes) == 1
        assert time.monotonic() - started < 8
        assert await _closed_soon(system)
        [connection] = later[0].wait_connections(1)
        assert connection.wait_closed() and connection.close_code_received == 1000
    finally:
        first.close()
        for gateway in later:
            gateway.close()


OUTAGE_LINE = re.compile(
    r"(?:connect to (?P<failed>\S+) failed: (?P<error>.+); next try in (?P<wait>[\d.]+) s"
    r"|(?P<verb>re)?connected to (?P<back>\S+) after an outage of (?P<lasted>[\d.]+) s"
    r"(?: \((?P<failures>\d+) failed attempts?\))?)$")


def outage_records(caplog) -> list[tuple[int, re.Match]]:
    """(level, what it says) of the records `async for` logs of its outages."""
    said = [(r.levelno, OUTAGE_LINE.match(r.getMessage()), r) for r in caplog.records if r.name == "pelorin_remote"]
    for _, match, record in said:
        if match:
            # The host and port are fields of the record too, for a formatter.
            where = match["failed"] or match["back"]
            if record.pelorin_name is None:
                host, port = where.rsplit(":", 1)
                assert (record.pelorin_host, record.pelorin_port) == (host, int(port))
            else:
                assert where == record.pelorin_name
    return [(level, match) for level, match, _ in said if match]


async def test_a_named_connections_outage_is_logged_under_its_name(pelorin_remote, caplog):
    caplog.set_level(logging.INFO, logger="pelorin_remote")
    url = refused_url()
    host, port = url.removeprefix("ws://").rsplit(":", 1)
    gateways: list[Gateway] = []

    def said(start: str) -> list[logging.LogRecord]:
        return [r for r in caplog.records if r.getMessage().startswith(start)]

    async def come_back():
        while not said("connect to hall-a failed"):
            await asyncio.sleep(0.01)
        gateways.append(Gateway(answer_info, port=int(port)))

    back = asyncio.ensure_future(come_back())
    try:
        async for _system in pelorin_remote.connect(url, "token", name="hall-a", reconnect_wait=0.05,
                                                    max_reconnect_wait=0.1):
            break
    finally:
        back.cancel()
        for gateway in gateways:
            gateway.close()
    records = [*said("connect to hall-a failed"), *said("connected to hall-a after an outage")]
    assert said("connect to hall-a failed") and said("connected to hall-a after an outage")
    for record in records:
        assert (record.pelorin_name, record.pelorin_host, record.pelorin_port) == ("hall-a", host, int(port))
        assert (record.request_id, record.operation, record.duration_ms, record.outcome) == (None, None, None, None)


async def test_async_for_logs_each_outage_and_how_long_it_lasted(pelorin_remote, caplog):
    """Two outages, at the start and after a connection, each until an
    attempt failed and 0.3 s more: the first failed attempt of each at
    WARNING, the others at INFO, each with the failure and the wait (within
    the steps the options set); then how long the outage lasted, at INFO."""
    caplog.set_level(logging.INFO, logger="pelorin_remote")
    url = refused_url()
    port = int(url.rsplit(":", 1)[1])
    gateways: list[Gateway] = []

    async def come_back():
        seen = len(outage_records(caplog))
        while len(outage_records(caplog)) == seen:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.3)
        gateways.append(Gateway(answer_info, port=port))

    down = [(time.monotonic(), asyncio.ensure_future(come_back()))]
    lasted = []
    try:
        async for system in pelorin_remote.connect(url, "token", reconnect_wait=0.1, max_reconnect_wait=0.2):
            try:
                assert (await system.query_system_info()).serial == "SN-1"
                lasted.append(time.monotonic() - down[-1][0])
                if len(down) == 2:
                    break
                gateways[-1].close()
                down.append((time.monotonic(), asyncio.ensure_future(come_back())))
                await system.query_system_info()
                pytest.fail("the gateway is gone")
            except pelorin_remote.ConnectionClosed:
                continue
        assert await _closed_soon(system)
    finally:
        for _, task in down:
            task.cancel()
        for gateway in gateways:
            gateway.close()

    records = outage_records(caplog)
    ends = [i for i, (_, match) in enumerate(records) if match["back"]]
    assert len(ends) == 2, [m.group(0) for _, m in records]
    for start, end, verb, measured in zip([0, ends[0] + 1], ends, [None, "re"], lasted):
        failed = records[start:end]
        assert failed, "the gateway was down for 0.4 s"
        assert [level for level, _ in failed] == [logging.WARNING] + [logging.INFO] * (len(failed) - 1)
        for _, match in failed:
            assert match["failed"] == f"127.0.0.1:{port}"
            assert match["error"] == "ConnectError: Communication error: IO error: Connection refused"
            assert 0.05 <= float(match["wait"]) <= 0.2
        level, back = records[end]
        assert level == logging.INFO and back["verb"] == verb and back["back"] == f"127.0.0.1:{port}"
        assert int(back["failures"]) == len(failed)
        assert 0.3 <= float(back["lasted"]) <= measured + 0.05


async def test_async_for_ends_at_once_for_a_scheme_no_gateway_speaks(pelorin_remote, caplog):
    """A URL that is neither ws:// nor wss:// can never connect: the loop
    raises InvalidURL before any attempt, as the native connect says it of a
    URL without a port, instead of retrying what the network says of one
    with a port (awaited, that stays as it was)."""
    caplog.set_level(logging.INFO, logger="pelorin_remote")
    refused = refused_url().removeprefix("ws:")
    unsupported = await _failure(pelorin_remote.connect("http://127.0.0.1/", "token"))
    for url, awaited in [
        (f"http:{refused}/", "Communication error: IO error: Connection refused"),
        (f"HTTPS:{refused}", "Communication error: IO error: Connection refused"),
        (refused, "Communication error: IO error: Connection refused"),  # no scheme at all
        ("ftp://127.0.0.1/", str(unsupported)),
        (f"localhost:{refused.rsplit(':', 1)[1]}", str(unsupported)),
    ]:
        assert str(await _failure(pelorin_remote.connect(url, "token"))) == awaited, url
        started = time.monotonic()
        with pytest.raises(pelorin_remote.InvalidURL) as raised:
            async for _ in pelorin_remote.connect(url, "token", reconnect_wait=0.05):
                pytest.fail("nothing connects")
        assert time.monotonic() - started < 0.5, url
        error = raised.value
        assert (type(error), str(error), error.args) == (type(unsupported), str(unsupported), unsupported.args), url
        assert (error.status, error.errno, error.network_failure) == (None, None, False)
    assert not outage_records(caplog)

    # The scheme is read without regard to case, as the native connect reads it.
    with Gateway(answer_info) as gateway:
        async for system in pelorin_remote.connect(gateway.url.replace("ws://", "WS://"), "token"):
            assert (await system.query_system_info()).serial == "SN-1"
            break


async def test_async_for_opens_a_new_connection_each_iteration(pelorin_remote):
    with Gateway(answer_info) as gateway:
        seen = []
        async for system in pelorin_remote.connect(gateway.url, "token"):
            seen.append(system)
            if len(seen) == 2:
                break
        # The first was closed before the second was opened.
        assert seen[0].closed and seen[0] is not seen[1]
        assert await _closed_soon(seen[1])
        assert gateway.wait_connections(2)[0].wait_closed()


@pytest.mark.parametrize("case", ["invalid url", "untrusted certificate", "http 401"])
async def test_async_for_raises_a_failure_that_retrying_cannot_mend(pelorin_remote, certs, case):
    gateways = {
        "untrusted certificate": lambda: Gateway(tls=Certificates.server_context(certs.self_signed)),
        "http 401": lambda: Gateway(handshake=401),
    }
    gateway = gateways[case]() if case in gateways else None
    url = gateway.url if gateway else "ws://127.0.0.1:99999/"
    expected = {"invalid url": pelorin_remote.InvalidURL}.get(case, pelorin_remote.ConnectError)
    started = time.monotonic()
    try:
        with pytest.raises(expected) as raised:
            async for _ in pelorin_remote.connect(url, "token"):
                pytest.fail("nothing connects")
        assert time.monotonic() - started < 0.9  # no retry waited
        if gateway:
            assert len(gateway.connections) <= 1
        assert {"invalid url": "URL error", "untrusted certificate": "TLS error",
                "http 401": "HTTP error: 401"}[case] in str(raised.value)
    finally:
        if gateway:
            gateway.close()


async def test_async_for_waits_longer_after_each_failure(pelorin_remote):
    """Against a server that cuts every connection: attempts at about 0,
    0.5-1, then 1.5-3 s; cancelled after 2.4 s there were two or three."""
    attempts = []

    async def cut(reader, writer):
        attempts.append(time.monotonic())
        writer.transport.abort()

    server = await asyncio.start_server(cut, "127.0.0.1", 0)
    url = f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}"

    async def iterate():
        async for _ in pelorin_remote.connect(url, "token"):
            pytest.fail("nothing connects")

    task = asyncio.ensure_future(iterate())
    await asyncio.sleep(2.4)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    server.close()
    gaps = [b - a for a, b in zip(attempts, attempts[1:])]
    assert 2 <= len(attempts) <= 3, gaps
    assert 0.45 <= gaps[0] <= 1.2
    if len(gaps) > 1:
        assert 0.95 <= gaps[1] <= 2.3


@pytest.mark.parametrize(
    "first, longest, steps",
    [
        (1.0, 60.0, [1, 2, 4, 8, 16, 32, 60, 60, 60, 60, 60, 60]),  # the defaults
        (0.25, 1.5, [0.25, 0.5, 1, 1.5, 1.5, 1.5]),
        (5.0, 2.0, [2, 2, 2, 2]),  # a longest below the first caps it too
    ],
)
def test_backoff_steps_double_up_to_the_longest_with_jitter(pelorin_remote, first, longest, steps):
    backoff = pelorin_remote._connecting._Backoff(first, longest)
    waits = [backoff.next_wait() for _ in steps]
    assert all(step / 2 <= wait <= step for wait, step in zip(waits, steps)), waits
    assert len({round(w, 6) for w in waits[-4:]}) > 1  # jittered, not a fixed step


async def _hang_up_in_the_tls_handshake(certs):
    """A server that takes TCP and closes it during the TLS handshake."""
    attempts = []

    async def hang_up(reader, writer):
        attempts.append(time.monotonic())
        await reader.read(1)
        writer.close()

    server = await asyncio.start_server(hang_up, "127.0.0.1", 0)
    return server, attempts


async def _hang_up_in_the_websocket_handshake(certs):
    """A TLS front whose gateway is gone: TLS is set up, then TCP closes
    without TLS's close_notify while the client waits for the upgrade."""
    attempts = []

    async def hang_up(reader, writer):
        attempts.append(time.monotonic())
        await reader.readuntil(b"\r\n\r\n")
        writer.transport.abort()

    server = await asyncio.start_server(hang_up, "127.0.0.1", 0, ssl=Certificates.server_context(certs.trusted))
    return server, attempts


@pytest.mark.parametrize("serve", [_hang_up_in_the_tls_handshake, _hang_up_in_the_websocket_handshake],
                         ids=["tls handshake", "websocket handshake over tls"])
async def test_async_for_retries_a_server_that_closes_during_a_handshake(pelorin_remote, certs, serve):
    """The same outage as a reset, which is retried: attempts at about 0 and
    0.5-1 s, and no failure raised from the loop."""
    server, attempts = await serve(certs)
    url = f"wss://localhost:{server.sockets[0].getsockname()[1]}"
    async with server:
        # What each attempt fails with: a TLS error that the network caused.
        error = await _failure(pelorin_remote.connect(url, "token", verify=str(certs.ca)))
        assert type(error) is pelorin_remote.ConnectError and "TLS error: " in str(error), str(error)
        assert error.network_failure is True and error.errno is None
        attempts.clear()

        async def iterate():
            async for _ in pelorin_remote.connect(url, "token", verify=str(certs.ca)):
                pytest.fail("nothing connects")

        task = asyncio.ensure_future(iterate())
        await asyncio.sleep(1.4)
        assert not task.done(), task.exception()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert len(attempts) >= 2, attempts


async def _failure(awaitable):
    try:
        await awaitable
    except Exception as error:
        return error
    pytest.fail("it connected")


async def _reset_after_the_request(certs):
    """A server that reads the upgrade request and resets TCP (RST) instead of
    answering it."""

    async def reset(reader, writer):
        await reader.readuntil(b"\r\n\r\n")
        writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()

    return await asyncio.start_server(reset, "127.0.0.1", 0), []


@dataclass
class Failure:
    """A way to fail connect(), and what the error says of it besides its text."""
    name: str
    connect: Callable[[Any, Any], Any]  # (pelorin_remote, certs) -> awaitable of the failure
    kind: str
    status: int | None = None
    errno: int | None = None
    network_failure: bool = False
    retried: bool = False  # what `async for` decides from the class and these


def _refusing(status):
    async def connect(m, certs):
        with Gateway(handshake=status) as gateway:
            return await _failure(m.connect(gateway.url, "token"))
    return connect


def _served_by(serve, scheme="ws"):
    async def connect(m, certs):
        server, _ = await serve(certs)
        async with server:
            host = "localhost" if scheme == "wss" else "127.0.0.1"  # the certificate's name
            url = f"{scheme}://{host}:{server.sockets[0].getsockname()[1]}"
            return await _failure(m.connect(url, "token", verify=str(certs.ca)))
    return connect


async def _untrusted(m, certs):
    with Gateway(tls=Certificates.server_context(certs.self_signed)) as gateway:
        return await _failure(m.connect(gateway.url, "token"))


async def _never_answered(m, certs):
    with Gateway(handshake="never") as gateway:
        return await _failure(m.connect(gateway.url, "token", open_timeout=0.2))


CONNECT_FAILURES = [
    Failure("refused port", lambda m, certs: _failure(m.connect(refused_url(), "token")), "ConnectError",
            errno=errno.ECONNREFUSED, network_failure=True, retried=True),
    Failure("reset during the handshake", _served_by(_reset_after_the_request), "ConnectError",
            errno=errno.ECONNRESET, network_failure=True, retried=True),
    Failure("closed during the TLS handshake", _served_by(_hang_up_in_the_tls_handshake, "wss"), "ConnectError",
            network_failure=True, retried=True),
    Failure("http 401", _refusing(401), "ConnectError", status=401),
    Failure("http 503", _refusing(503), "ConnectError", status=503, retried=True),
    Failure("http 505", _refusing(505), "ConnectError", status=505),
    Failure("untrusted certificate", _untrusted, "ConnectError"),
    Failure("bad port", lambda m, certs: _failure(m.connect("ws://127.0.0.1:99999/", "token")), "InvalidURL"),
    Failure("unparsable url", lambda m, certs: _failure(m.connect("ws://[::1/", "token")), "InvalidURL"),
    Failure("open timeout", _never_answered, "OpenTimeout", retried=True),
]


@pytest.mark.parametrize("case", CONNECT_FAILURES, ids=lambda c: c.name)
async def test_a_connect_failure_says_what_failed_by_its_attributes(pelorin_remote, certs, case):
    error = await case.connect(pelorin_remote, certs)
    assert type(error) is getattr(pelorin_remote, case.kind), repr(error)
    said = (error.status, error.errno, error.network_failure)
    assert said == (case.status, case.errno, case.network_failure), str(error)
    # An errno does not change the text, which stays the one argument.
    assert error.strerror is None and error.args == (str(error),)
    assert pelorin_remote._connecting._may_heal(error) is case.retried
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copy = pickle.loads(pickle.dumps(error, protocol))
        copied = (type(copy), str(copy), copy.status, copy.errno, copy.network_failure)
        assert copied == (type(error), str(error), *said)


def test_async_for_decides_by_the_class_and_attributes_not_the_text(pelorin_remote):
    """What the reconnecting iterator retries, for errors whose texts say
    otherwise than their attributes: only the class and the attributes count."""
    m = pelorin_remote

    def made(cls, text, status=None, network_failure=False):
        error = cls(text)
        error.status, error.network_failure = status, network_failure
        return error

    cases = [
        (made(m.ConnectError, "Communication error: HTTP error: 503 Service Unavailable"), False),
        (made(m.ConnectError, "Communication error: HTTP error: 401 Unauthorized", status=502), True),
        (made(m.ConnectError, "x", status=500), True),
        (made(m.ConnectError, "x", status=504), True),
        (made(m.ConnectError, "x", status=501), False),
        (made(m.ConnectError, "x", status=404), False),
        (made(m.ConnectError, "Communication error: IO error: Connection refused"), False),
        (made(m.ConnectError, "Communication error: TLS error: certificate verify failed", network_failure=True), True),
        (made(m.OpenTimeout, "x"), True),
        (made(m.InvalidURL, "x", status=503, network_failure=True), False),
    ]
    assert [m._connecting._may_heal(error) for error, _ in cases] == [retried for _, retried in cases]


async def test_one_object_used_again_opens_a_new_connection(pelorin_remote):
    """As websockets' connect(): a second `async for`, or one after `async
    with`, connects again instead of giving the closed connection."""
    with Gateway(answer_info) as gateway:
        connecting = pelorin_remote.connect(gateway.url, "token")
        given = []
        async with connecting as first:
            given.append((first, first.closed))
        for _ in range(2):
            async for system in connecting:
                given.append((system, system.closed))
                assert (await system.query_system_info()).serial == "SN-1"
                break
            assert await _closed_soon(system)
        async with connecting as last:
            given.append((last, last.closed))
            assert (await last.query_system_info()).serial == "SN-1"
        assert last.closed
        assert [closed for _, closed in given] == [False] * 4
        assert len({id(system) for system, _ in given}) == 4
        assert len(gateway.wait_connections(4)) == 4
        # Awaited, it is still the future of the first connection.
        assert await connecting is first

        # Nested, each block closes its own connection.
        async with connecting as outer:
            async with connecting as inner:
                assert outer is not inner
            assert inner.closed and not outer.closed
        assert outer.closed
