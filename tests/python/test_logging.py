"""What the "pelorin_remote" logger receives at each level over a
connection's life: INFO when it opens and ends, WARNING instead when it
ends unexpectedly, DEBUG per request, TRACE one record per message with its
JSON; the token never, and no debug dump of an internal value."""

from __future__ import annotations

import asyncio
import gc
import json
import logging
import re
import socket
from dataclasses import dataclass
from typing import Awaitable, Callable
from urllib.parse import urlsplit

import pytest

from certificates import Certificates
from gateway import Close, Drop, Gateway, graphql_response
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


CASES = [
    Case("close()", close_after_answer, False, "the connection was closed by the application", ("json",)),
    Case("async with exit", async_with_exit, False, "the connection was closed by the application", ("json",)),
    Case("dropped", dropped_after_answer, False, "the client was dropped", ("json",)),
    Case("gateway close 1000", ended_by(Close(1000, "")), False,
         "the gateway closed the connection with code 1000", ("close frame with code 1000",)),
    Case("gateway close 1001", ended_by(Close(1001, "bye")), False,
         'the gateway closed the connection with code 1001 and reason "bye"',
         ('close frame with code 1001 and reason "bye"',)),
    Case("gateway close 4000", ended_by(Close(4000, "maintenance")), True,
         'the gateway closed the connection with code 4000 and reason "maintenance"',
         ('close frame with code 4000 and reason "maintenance"',)),
    Case("dropped TCP", ended_by(Drop()), True, "the connection failed: ", ()),
    Case("keep-alive timeout", keep_alive_unanswered, True, "keep-alive timeout: no pong within 0.2 s", ()),
    Case("undecodable message", ended_by("not json"), True, "message decode error, reason: ", ("not json",)),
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
    assert at(logging.DEBUG) == ["request 0: query BasicSystemInfo"]

    # TRACE: one record per message, the JSON as it went over the wire.
    trace = at(TRACE)
    [sent] = [t for t in trace if t.startswith("Sending message: ")]
    request = json.loads(sent.removeprefix("Sending message: "))
    assert request["type"] == "graphql" and request["request_id"] == 0
    assert request["auth_token"] == "<redacted>"
    received = [t.removeprefix("Received message: ") for t in trace
                if t.startswith("Received message: ") and not t.startswith("Received message: pong (")]
    expected = [json.dumps(graphql_response({"request_id": 0}, data=INFO), indent=2) if r == "json" else r
                for r in case.received]
    assert received == expected
    assert len(trace) == 1 + len(received) + sum(t.startswith("Received message: pong (") for t in trace)

    assert not [t for t in texts if TOKEN in t]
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
    assert any('"<redacted>"' in t for t in texts if t.startswith("Received message: "))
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
    assert [t for t in texts if not t.startswith(("Sending message: ", "Received message: "))] == [
        f"connection to {peer} opened (ws)", "request 0: query BasicSystemInfo", ended]
    [sent] = [t for t in texts if t.startswith("Sending message: ")]
    request = json.loads(sent.removeprefix("Sending message: "))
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
