"""What the "pelorin_remote" logger receives at each level over a
connection's life: INFO when it opens and ends, WARNING instead when it
ends unexpectedly, DEBUG per request and per call's end, TRACE one record
per message with its JSON, each naming its connection; the token never,
and no debug dump of an internal value."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import json
import logging
import re
import socket
import time
from dataclasses import dataclass
from typing import Awaitable, Callable
from urllib.parse import urlsplit

import pytest

from certificates import Certificates
from gateway import Close, Drop, Gateway, gateway_error, graphql_response
from log_records import Collected

TOKEN = "tok-5b7d2e"
TRACE = 5
INFO = {"system": {"serial": "SN-1", "name": "Hall", "version": "1.0"}}


def pretty_answer(request, connection):
    # Line breaks inside the message: still one record.
    return json.dumps(graphql_response(request, data=INFO), indent=2)


@pytest.fixture
def collected():
    logger = logging.getLogger("pelorin_remote")
    handler = Collected()
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(TRACE)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(level)


# Each scenario sends one query_system_info and then ends the connection.
async def close_after_answer(pelorin_remote, gateway, connect):
    gateway.respond = pretty_answer
    system = await connect()
    await system.query_system_info()
    await system.close()


async def async_with_exit(pelorin_remote, gateway, connect):
    gateway.respond = pretty_answer
    async with await connect() as system:
        await system.query_system_info()


async def dropped_after_answer(pelorin_remote, gateway, connect):
    gateway.respond = pretty_answer
    system = await connect()
    await system.query_system_info()
    del system
    gc.collect()


def ended_by(reply):
    async def scenario(pelorin_remote, gateway, connect):
        gateway.respond = lambda request, connection: reply
        system = await connect()
        with pytest.raises(pelorin_remote.PelorinError):
            await system.query_system_info()

    return scenario


async def keep_alive_unanswered(pelorin_remote, gateway, connect):
    system = await connect(ping_interval=0.1, ping_timeout=0.2)
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    waiting = system.query_system_info()
    await asyncio.to_thread(connection.wait_requests, 1)
    connection.freeze()
    with pytest.raises(pelorin_remote.PelorinError):
        await waiting


@dataclass(frozen=True)
class Case:
    name: str
    scenario: Callable[..., Awaitable[None]]
    warned: bool  # the end is unexpected: WARNING, else INFO
    ending: str  # how the end's record goes on after "ended: " (a prefix)
    received: tuple  # the received messages' trace texts ("json" for the pretty answer), pongs aside
    outcome: str  # the call's, as the record of its end says it


CLOSED = "connection_closed"
CASES = [
    Case("close()", close_after_answer, False, "the connection was closed by the application", ("json",), "ok"),
    Case("async with exit", async_with_exit, False, "the connection was closed by the application", ("json",), "ok"),
    Case("dropped", dropped_after_answer, False, "the client was dropped", ("json",), "ok"),
    Case("gateway close 1000", ended_by(Close(1000, "")), False,
         "the gateway closed the connection with code 1000", ("close frame with code 1000",), CLOSED),
    Case("gateway close 1001", ended_by(Close(1001, "bye")), False,
         'the gateway closed the connection with code 1001 and reason "bye"',
         ('close frame with code 1001 and reason "bye"',), CLOSED),
    Case("gateway close 4000", ended_by(Close(4000, "maintenance")), True,
         'the gateway closed the connection with code 4000 and reason "maintenance"',
         ('close frame with code 4000 and reason "maintenance"',), CLOSED),
    Case("dropped TCP", ended_by(Drop()), True, "the connection failed: ", (), CLOSED),
    Case("keep-alive timeout", keep_alive_unanswered, True, "keep-alive timeout: no pong within 0.2 s", (), CLOSED),
    Case("undecodable message", ended_by("not json"), True, "message decode error, reason: ", ("not json",), CLOSED),
]


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
async def test_records_at_each_level_over_a_connections_life(pelorin_remote, gateway, collected, case):
    peer = urlsplit(gateway.url).netloc
    ended_prefix = f"connection to {peer} ended: "

    async def connect(**options):
        return await pelorin_remote.connect(gateway.url, TOKEN, **options)

    await case.scenario(pelorin_remote, gateway, connect)
    deadline = asyncio.get_running_loop().time() + 5
    while not any(r.getMessage().startswith(ended_prefix) for r in collected.records):
        assert asyncio.get_running_loop().time() < deadline, [r.getMessage() for r in collected.records]
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.05)  # anything logged after the end, wrongly, shows too
    records = collected.records
    texts = [r.getMessage() for r in records]

    def at(level):
        return [r.getMessage() for r in records if r.levelno == level]

    assert all(r.name == "pelorin_remote" for r in records)
    assert not [r for r in records if r.levelno > logging.WARNING]
    end_level = logging.WARNING if case.warned else logging.INFO
    [ended] = [t for t in texts if t.startswith(ended_prefix)]
    assert ended.startswith(ended_prefix + case.ending), ended
    assert at(logging.WARNING) == ([ended] if case.warned else [])
    assert at(logging.INFO) == [f"connection to {peer} opened (ws)"] + ([] if case.warned else [ended])
    assert at(end_level)[-1] == ended
    [request_record, end_record] = at(logging.DEBUG)
    assert request_record == f"request 0 to {peer}: query BasicSystemInfo"
    assert re.fullmatch(rf"request 0 to {re.escape(peer)}: {case.outcome} after \d+\.\d\d ms", end_record), end_record

    # TRACE: one record per message, the JSON as it went over the wire.
    trace = at(TRACE)
    sending, receiving = f"Sending message to {peer}: ", f"Received message from {peer}: "
    [sent] = [t for t in trace if t.startswith(sending)]
    request = json.loads(sent.removeprefix(sending))
    assert request["type"] == "graphql" and request["request_id"] == 0
    assert request["auth_token"] == "<redacted>"
    received = [t.removeprefix(receiving) for t in trace
                if t.startswith(receiving) and not t.startswith(receiving + "pong (")]
    expected = [json.dumps(graphql_response({"request_id": 0}, data=INFO), indent=2) if r == "json" else r
                for r in case.received]
    assert received == expected
    assert len(trace) == 1 + len(received) + sum(t.startswith(receiving + "pong (") for t in trace)

    assert not [t for t in texts if TOKEN in t]
    assert not [vars(r) for r in records if TOKEN in repr(vars(r))]  # the extra fields too
    assert not [t for t in texts if re.search(r'\w+\("', t)]


async def test_a_token_the_gateway_echoes_is_redacted_in_every_record(pelorin_remote, gateway, collected):
    # In the answer's JSON (trace) and in the reason of a close frame (the
    # end's warning).
    gateway.respond = lambda request, connection: graphql_response(request, data={"echo": TOKEN})
    system = await pelorin_remote.connect(gateway.url, TOKEN)
    with pytest.raises(pelorin_remote.PelorinError):
        await system.query_system_info()  # the answer does not decode as system info
    [connection] = gateway.connections
    connection.close(4001, f"bad token {TOKEN}")
    deadline = asyncio.get_running_loop().time() + 5
    while not any(r.levelno == logging.WARNING for r in collected.records):
        assert asyncio.get_running_loop().time() < deadline, [r.getMessage() for r in collected.records]
        await asyncio.sleep(0.01)
    texts = [r.getMessage() for r in collected.records]
    assert not [t for t in texts if TOKEN in t]
    assert not [vars(r) for r in collected.records if TOKEN in repr(vars(r))]  # the extra fields too
    assert any('"<redacted>"' in t for t in texts if t.startswith("Received message from "))
    [warning] = [r.getMessage() for r in collected.records if r.levelno == logging.WARNING]
    assert warning.endswith('code 4001 and reason "bad token <redacted>"')


@pytest.mark.parametrize("token", ["t", "BasicSystemInfo"])
async def test_the_modules_own_words_stay_whole_whatever_the_token(pelorin_remote, gateway, collected, token):
    # A one-letter token is too short to hide, as in failures; one that is a
    # word of the module's own lines leaves them whole and is hidden only
    # where outside content shows, the message's JSON.
    gateway.respond = pretty_answer
    system = await pelorin_remote.connect(gateway.url, token)
    await system.query_system_info()
    await system.close()
    peer = f"127.0.0.1:{gateway.port}"
    ended = f"connection to {peer} ended: the connection was closed by the application"
    deadline = asyncio.get_running_loop().time() + 5
    while ended not in [r.getMessage() for r in collected.records]:
        assert asyncio.get_running_loop().time() < deadline, [r.getMessage() for r in collected.records]
        await asyncio.sleep(0.01)
    texts = [r.getMessage() for r in collected.records]
    traffic = (f"Sending message to {peer}: ", f"Received message from {peer}: ")
    [opened, request_record, end_record, last] = [t for t in texts if not t.startswith(traffic)]
    assert [opened, request_record, last] == [
        f"connection to {peer} opened (ws)", f"request 0 to {peer}: query BasicSystemInfo", ended]
    assert end_record.startswith(f"request 0 to {peer}: ok after ")
    [sent] = [t for t in texts if t.startswith(traffic[0])]
    request = json.loads(sent.removeprefix(traffic[0]))
    assert request["auth_token"] == (token if len(token) < 8 else "<redacted>")


@pytest.mark.parametrize("host, peer", [("127.0.0.1", "127.0.0.1"), ("::1", "[::1]")])
async def test_the_open_and_end_records_name_the_address_and_wss(pelorin_remote, certs, collected, host, peer):
    if host == "::1" and not socket.has_ipv6:
        pytest.skip("no IPv6")
    with Gateway(pretty_answer, tls=Certificates.server_context(certs.trusted), host=host) as gateway:
        shown = f"[{host}]" if ":" in host else host
        system = await pelorin_remote.connect(f"wss://{shown}:{gateway.port}/gateway", TOKEN, verify=str(certs.ca))
        await system.query_system_info()
        await system.close()
        expected = [f"connection to {peer}:{gateway.port} opened (wss)",
                    f"connection to {peer}:{gateway.port} ended: the connection was closed by the application"]
        deadline = asyncio.get_running_loop().time() + 5
        while [r.getMessage() for r in collected.records if r.levelno == logging.INFO] != expected:
            assert asyncio.get_running_loop().time() < deadline, [r.getMessage() for r in collected.records]
            await asyncio.sleep(0.01)


# -- what each record carries: its connection, its call, its time and place

FIELDS = ("pelorin_host", "pelorin_port", "pelorin_name", "request_id", "operation", "duration_ms", "outcome")


async def records_until(collected, done, timeout=5.0):
    """The records once `done(records)` holds (the test fails after `timeout`)."""
    deadline = asyncio.get_running_loop().time() + timeout
    while not done(collected.records):
        assert asyncio.get_running_loop().time() < deadline, [r.getMessage() for r in collected.records]
        await asyncio.sleep(0.01)
    return list(collected.records)


def ended_count(records):
    return sum(" ended: " in r.getMessage() for r in records)


async def test_records_of_two_connections_name_theirs_and_carry_its_fields(pelorin_remote, gateway, collected):
    gateway.respond = pretty_answer
    with Gateway(pretty_answer) as other:
        named = await pelorin_remote.connect(gateway.url, TOKEN, name="hall-a")
        unnamed = await pelorin_remote.connect(other.url, TOKEN)
        await asyncio.gather(named.query_system_info(), unnamed.query_system_info())
        await asyncio.gather(named.close(), unnamed.close())
        records = await records_until(collected, lambda records: ended_count(records) == 2)

    native_file = pelorin_remote._native.__file__
    connections = {
        gateway.port: ("hall-a", "hall-a", f"connection to hall-a (127.0.0.1:{gateway.port}) opened (ws)"),
        other.port: (None, f"127.0.0.1:{other.port}", f"connection to 127.0.0.1:{other.port} opened (ws)"),
    }
    # What each kind of record is, by how its text begins after the label.
    for record in records:
        assert {field: hasattr(record, field) for field in FIELDS} == dict.fromkeys(FIELDS, True), vars(record)
        name, label, opened = connections[record.pelorin_port]
        text = record.getMessage()
        other_label = [c[1] for port, c in connections.items() if port != record.pelorin_port][0]
        assert (record.pelorin_host, record.pelorin_name) == ("127.0.0.1", name)
        assert label in text and other_label not in text, text
        assert (record.pathname, record.lineno, record.module) == (native_file, 0, "pelorin_remote")
        kinds = [
            (opened, "connect", None),
            (f"request 0 to {label}: query BasicSystemInfo", "query_system_info", "request"),
            (f"request 0 to {label}: ok after ", "query_system_info", "end"),
            (f"Sending message to {label}: ", "send", None),
            (f"Received message from {label}: ", "receive", None),
            (f"connection to {label} ended: the connection was closed by the application", "end", None),
        ]
        [(function, call)] = [(function, call) for start, function, call in kinds if text.startswith(start)]
        assert record.funcName == function, text
        call_fields = (record.request_id, record.operation, record.outcome)
        if call is None:
            assert call_fields == (None, None, None) and record.duration_ms is None, text
        elif call == "request":
            assert call_fields == (0, "query_system_info", None) and record.duration_ms is None, text
        else:
            assert call_fields == (0, "query_system_info", "ok"), text
            assert isinstance(record.duration_ms, float) and 0 < record.duration_ms < 5000
            assert text == f"request 0 to {label}: ok after {record.duration_ms:.2f} ms"
    # Each kind of record is there for each connection.
    for port in connections:
        assert {r.funcName for r in records if r.pelorin_port == port} == {
            "connect", "query_system_info", "send", "receive", "end"}
        assert sum(r.outcome == "ok" for r in records if r.pelorin_port == port) == 1


class HeldUp(logging.Handler):
    """Holds the forwarding thread up for `delay` on the first INFO record,
    and notes when each record reached it."""

    def __init__(self, delay: float) -> None:
        super().__init__(level=1)
        self.delay = delay
        self.reached: dict = {}

    def emit(self, record: logging.LogRecord) -> None:
        if record.levelno == logging.INFO and not self.reached:
            time.sleep(self.delay)
        self.reached[id(record)] = time.time()


async def test_a_record_is_dated_when_its_event_happened(pelorin_remote, gateway, collected):
    # What happens while a slow handler holds the forwarding thread up
    # reaches the handlers late, dated as it happened.
    gateway.respond = pretty_answer
    held_up = HeldUp(1.0)
    logging.getLogger("pelorin_remote").addHandler(held_up)
    try:
        system = await pelorin_remote.connect(gateway.url, TOKEN)
        before = time.time()
        await system.query_system_info()
        after = time.time()
        await system.close()
        records = await records_until(collected, ended_count)
    finally:
        logging.getLogger("pelorin_remote").removeHandler(held_up)
    [opened, *_] = records
    call = [r for r in records if r.getMessage().startswith("request 0")]
    assert call
    for record in call:
        assert held_up.reached[id(record)] > after  # it did reach the handlers late
        assert before <= record.created <= after, (before, record.created, after)
        assert record.msecs == pytest.approx(record.created % 1 * 1000, abs=1)
        assert record.relativeCreated - opened.relativeCreated == pytest.approx(
            (record.created - opened.created) * 1000, abs=0.1)


def never_answered(request, connection):
    return None


async def cancelled_once_sent(system, gateway):
    gateway.respond = never_answered
    waiting = system.query_system_info()
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    await asyncio.to_thread(connection.wait_requests, 1)
    waiting.cancel()


async def cancelled_before_its_turn(system, gateway):
    # The first call holds the one place in flight; the second, cancelled
    # while it waits for its turn, never makes a request.
    gateway.respond = never_answered
    first = system.query_system_info()
    second = system.query_system_info()
    await asyncio.sleep(0.05)
    second.cancel()
    first.cancel()


def answered(reply):
    async def scenario(system, gateway):
        gateway.respond = reply
        with contextlib.suppress(pelorin_remote_error()):
            await system.query_system_info()

    return scenario


def pelorin_remote_error():
    import pelorin_remote

    return pelorin_remote.PelorinError


async def called_after_close(system, gateway):
    await system.close()
    with contextlib.suppress(pelorin_remote_error()):
        await system.query_system_info()


# Each call's end record, its duration left out.
@pytest.mark.parametrize("scenario, outcome, texts", [
    (answered(pretty_answer), "ok", ["request 0 to {peer}: ok"]),
    (answered(lambda request, connection: graphql_response(request, errors=[{"message": "unknown script"}])),
     "graphql_error", ["request 0 to {peer}: graphql_error"]),
    (answered(lambda request, connection: gateway_error(request, "denied")),
     "gateway_error", ["request 0 to {peer}: gateway_error"]),
    (answered(lambda request, connection: graphql_response(request)),
     "protocol_error", ["request 0 to {peer}: protocol_error"]),
    (answered(lambda request, connection: Close(4000, "maintenance")),
     "connection_closed", ["request 0 to {peer}: connection_closed"]),
    (cancelled_once_sent, "cancelled", ["request 0 to {peer}: cancelled"]),
    (cancelled_before_its_turn, "cancelled",
     ["request 0 to {peer}: cancelled", "query_system_info on {peer}: cancelled, before its request"]),
    (called_after_close, "connection_closed", ["request 0 to {peer}: connection_closed"]),
], ids=["ok", "GraphQL errors", "gateway error", "no data", "closed by the gateway", "cancelled once sent",
        "cancelled before its turn", "after close()"])
async def test_the_record_of_each_calls_end_says_how_it_ended(pelorin_remote, gateway, collected, scenario, outcome,
                                                            texts):
    peer = f"127.0.0.1:{gateway.port}"
    system = await pelorin_remote.connect(gateway.url, TOKEN)
    await scenario(system, gateway)
    records = await records_until(collected, lambda records: sum(r.duration_ms is not None for r in records) == len(texts))
    ends = [r for r in records if r.duration_ms is not None]
    assert sorted(re.sub(r" after \d+\.\d\d ms", "", r.getMessage()) for r in ends) == sorted(
        t.format(peer=peer) for t in texts)
    for record in ends:
        assert record.levelno == logging.DEBUG
        assert (record.operation, record.funcName, record.outcome) == ("query_system_info", "query_system_info", outcome)
        assert record.request_id == (0 if record.getMessage().startswith("request 0 ") else None)
        assert f"after {record.duration_ms:.2f} ms" in record.getMessage()
    await system.close()
