"""Misbehaving gateways and what the client must make of each.

A scenario is a gateway behaviour (see hostile_gateway.py) and the outcome
that a connected object must show against it:

ENDS                the connection ends while a call waits: that call fails
                    with "unknown: no response", the calls queued behind it
                    and every later call with "message sending error,
                    reason: send failed because receiver is gone"
ANSWERS             the call gives the right result and the connection lives on
EMPTY_ANSWER        the answer carries neither data nor error: the call fails
                    with "unknown: no response", the connection lives on
FAILS               every call fails with a PelorinError whose text starts
                    with `text`, and the connection lives on
ANSWERED_THEN_ENDS  the call gives the right result, then the connection ends
                    and later calls fail at once ("send failed ...")
WAITS               nothing comes back: the call waits (there is no time
                    limit); cancelling it ends it at once, and dropping the
                    object closes the socket
CONNECT_FAILS       connect fails with "Communication error: " and `text`
CONNECT_WAITS       connect never completes; cancelling it abandons the attempt
CONNECT_TIMES_OUT   connect fails once `open_timeout` has passed, with the
                    open-timeout text, within `deadline` seconds
NO_PONG             the gateway stops answering pings (or never gets them,
                    as it stopped reading): the connection ends as for
                    ENDS, the failures caused by the keep-alive timeout,
                    within `deadline` seconds of the calls
KEPT_ALIVE          pongs come late but within `ping_timeout`: a call that
                    waits through several pings is answered
CLOSED              the application closes the object (close() or the end of
                    `async with`) while calls wait: they fail at once as for
                    ENDS, caused by the application; close() takes
                    `close_seconds`

Whenever the connection ends, every "no response" and "receiver is gone"
failure carries a PelorinError as its __cause__ saying why (`cause`, when
the scenario gives it). No failure ever shows the client's token (TOKEN),
which some gateways echo into what they send.

`fast` scenarios run in the pytest suite; all of them run in the reliability
command, repeated, with file descriptors and memory measured (`long` ones
once, and not in quick runs).
"""

from __future__ import annotations

import asyncio
import json
from dataclasses import dataclass, field
from typing import Any, Optional

from hostile_gateway import (
    OP_BINARY,
    OP_CLOSE,
    OP_CONTINUATION,
    OP_PING,
    OP_PONG,
    OP_TEXT,
    Behaviour,
    Peer,
    PeerClosed,
    answer,
    close_frame,
    frame,
    random_bytes,
    serve_well,
    text_of,
)

# What the client connects with: as long as a real token's parts, so that
# failures redact it.
TOKEN = "eyJhbGciOiJIUzI1NiJ9.aG9zdGlsZQ.c2ln"

NO_RESPONSE = "unknown: no response"
GONE = "message sending error, reason: send failed because receiver is gone"
CLOSED_BY_THE_APPLICATION = "the connection was closed by the application"


def keep_alive_timeout(ping_timeout: float) -> str:
    """The cause of the failures once no pong came in time."""
    return f"keep-alive timeout: no pong within {ping_timeout:g} s"


def open_timeout(seconds: float) -> str:
    return f"Communication error: open timeout: the connection was not opened within {seconds:g} s"

ENDS = "ends"
ANSWERS = "answers"
EMPTY_ANSWER = "empty answer"
FAILS = "fails, lives"
ANSWERED_THEN_ENDS = "answered, then ends"
WAITS = "waits"
CONNECT_FAILS = "connect fails"
CONNECT_WAITS = "connect waits"
CONNECT_TIMES_OUT = "connect times out"
NO_PONG = "no pong, ends"
KEPT_ALIVE = "late pongs, lives"
CLOSED = "closed by the app"


@dataclass(frozen=True)
class Scenario:
    name: str
    behaviour: Behaviour
    outcome: str
    text: str = ""  # CONNECT_FAILS: what follows "Communication error: " (a prefix); FAILS: the failures' text (a prefix)
    cause: str = ""  # ENDS: the text of the failures' cause, when given
    fast: bool = True
    gateway_options: dict = field(default_factory=dict)
    # WAITS, NO_PONG: the size of the path argument of the first call, to
    # make the request big enough to back up a gateway that doesn't read.
    path_size: int = 8
    # A fault of the module that this scenario shows and that is not mended
    # yet: the tests expect it to fail (with a short time limit per step).
    known_fault: str = ""
    # Moves megabytes through the (in-process) gateway, whose heap then
    # blurs the client's resident memory: left out of the memory figures.
    bulk: bool = False
    # Keyword arguments of connect() (open_timeout, ping_interval, ping_timeout).
    connect_options: dict = field(default_factory=dict)
    # CONNECT_TIMES_OUT: the most connect may take, from its start;
    # NO_PONG: the most the calls may wait for the keep-alive to end the
    # connection, from their start.
    deadline: float = 0.0
    # CLOSED: "close()", or "async with" (the block ends while calls wait),
    # and the least and most seconds that closing may take.
    close_with: str = "close()"
    close_seconds: tuple = (0.0, 1.0)
    # WAITS: pings that the gateway must have seen by the time the calls
    # are cancelled.
    min_pings: int = 0
    # Spends its time waiting for the client's own timers (open timeout,
    # keep-alive): quick runs leave it out of the memory passes.
    timed: bool = False
    # Waits out one of the client's limits of several seconds: runs once per
    # reliability run, and not in quick runs.
    long: bool = False


SCENARIOS: list = []


def scenario(outcome: str, name: Optional[str] = None, **options: Any):
    """Registers a behaviour as a scenario (under `name` when given, so that
    one behaviour can serve several scenarios)."""
    def register(behaviour: Behaviour) -> Behaviour:
        SCENARIOS.append(Scenario(name or behaviour.__name__, behaviour, outcome, **options))
        return behaviour

    return register


async def hold(peer: Peer) -> None:
    """Keeps the connection open, reading and dropping whatever comes, until
    the client goes."""
    await peer.drain_until_closed()


async def after_first_request(peer: Peer) -> dict:
    await peer.handshake()
    return await peer.next_request()


def answer_bytes(request: dict, **members: Any) -> bytes:
    return text_of(answer(request, **members)).encode()


# -- the connection ends while the call waits -------------------------------------------


@scenario(ENDS)
async def reset_mid_frame(peer: Peer) -> None:
    request = await after_first_request(peer)
    whole = frame(answer_bytes(request))
    await peer.send(whole[: len(whole) // 2])
    await asyncio.sleep(0.01)
    peer.reset()


@scenario(ENDS)
async def reset_mid_header(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(frame(b"x" * 300)[:3])  # the extended length cut short
    await asyncio.sleep(0.01)
    peer.reset()


@scenario(ENDS)
async def fin_mid_frame(peer: Peer) -> None:
    request = await after_first_request(peer)
    whole = frame(answer_bytes(request))
    await peer.send(whole[:-5])
    peer.close()
    await hold(peer)


@scenario(ENDS)
async def tcp_reset_while_waiting(peer: Peer) -> None:
    await after_first_request(peer)
    peer.reset()


@scenario(ENDS)
async def masked_frame(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(frame(answer_bytes(request), mask=b"\x01\x02\x03\x04"))
    await hold(peer)


@scenario(ENDS)
async def reserved_bit_1(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(frame(answer_bytes(request), rsv=4))  # RSV1 without an extension
    await hold(peer)


@scenario(ENDS)
async def reserved_bits_2_and_3(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(frame(answer_bytes(request), rsv=3))
    await hold(peer)


@scenario(ENDS)
async def reserved_opcode(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(frame(answer_bytes(request), opcode=0x3))
    await hold(peer)


@scenario(ENDS)
async def fragmented_ping(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(frame(b"pi", OP_PING, fin=False) + frame(b"ng", OP_CONTINUATION))
    await peer.send(frame(answer_bytes(request)))
    await hold(peer)


@scenario(ENDS)
async def control_frame_over_125_bytes(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(frame(b"p" * 126, OP_PING))
    await peer.send(frame(answer_bytes(request)))
    await hold(peer)


@scenario(ENDS)
async def continuation_without_a_start(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(frame(answer_bytes(request), OP_CONTINUATION))
    await hold(peer)


@scenario(ENDS)
async def new_message_inside_a_fragmented_one(peer: Peer) -> None:
    request = await after_first_request(peer)
    data = answer_bytes(request)
    await peer.send(frame(data[:10], OP_TEXT, fin=False) + frame(data, OP_TEXT))
    await hold(peer)


@scenario(ENDS)
async def header_claims_more_than_the_message_limit(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(frame(b"{", length=(64 << 20) + 1))  # the client must not wait for 64 MiB
    await hold(peer)


@scenario(ENDS, connect_options={"max_message_size": 4096})
async def answer_over_a_lowered_message_limit(peer: Peer) -> None:
    request = await after_first_request(peer)
    message = answer(request)
    message["padding"] = "x" * 4096
    await peer.send_text(message)
    await hold(peer)


@scenario(ENDS, connect_options={"max_message_size": 1024})
async def header_claims_more_than_a_lowered_message_limit(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(frame(b"{", length=1025))  # the client must not wait for the rest
    await hold(peer)


@scenario(ENDS)
async def header_claims_2_to_the_63(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(frame(b"{", length=1 << 63))  # most significant bit set: invalid
    await hold(peer)


@scenario(ENDS, fast=False, bulk=True)
async def fragments_add_up_to_more_than_the_message_limit(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(frame(b" " * (40 << 20), OP_TEXT, fin=False))
    await peer.send(frame(b" " * (30 << 20), OP_CONTINUATION, fin=True))
    await hold(peer)


@scenario(ENDS)
async def close_frame_while_waiting(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(close_frame(1001, "going away"))
    await hold(peer)


@scenario(ENDS)
async def close_storm(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(b"".join(close_frame(1000 + i % 14, "storm") for i in range(200)))
    await hold(peer)


@scenario(ENDS)
async def close_frame_with_a_bad_code(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(close_frame(999, "not a code"))
    await hold(peer)


@scenario(ENDS)
async def close_frame_of_one_byte(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(frame(b"\x03", OP_CLOSE))
    await hold(peer)


@scenario(ENDS)
async def answer_for_an_unknown_id(peer: Peer) -> None:
    request = await after_first_request(peer)
    stranger = dict(request, request_id=request["request_id"] + 1000)
    await peer.send_text(answer(stranger))
    await hold(peer)


@scenario(ENDS)
async def binary_answer(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(frame(answer_bytes(request), OP_BINARY))
    await hold(peer)


@scenario(ENDS)
async def invalid_utf8_text(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(frame(b'{"type":"graphql_response","request_id":0,"error":"\xff\xfe"}'))
    await hold(peer)


@scenario(ENDS)
async def malformed_json(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(frame(answer_bytes(request)[:-1]))
    await hold(peer)


@scenario(ENDS)
async def garbage_then_fin(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(random_bytes(4096, seed=peer.index))
    peer.close()
    await hold(peer)


@scenario(ENDS)
async def garbage_then_reset(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(random_bytes(4096, seed=1000 + peer.index))
    await asyncio.sleep(0.01)
    peer.reset()


@scenario(ENDS, fast=False)
async def garbage_drip(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(random_bytes(200, seed=2000 + peer.index), drip=0.001)
    peer.close()
    await hold(peer)


# -- the call is answered, the connection lives on -----------------------------------


async def answer_every_request(peer: Peer, send_answer) -> None:
    await peer.handshake()
    while True:
        request = await peer.next_request()
        await send_answer(peer, request)


@scenario(ANSWERS)
async def slow_drip(peer: Peer) -> None:
    async def send(peer: Peer, request: dict) -> None:
        await peer.send(frame(answer_bytes(request)), drip=0.001, chunk=3)

    await answer_every_request(peer, send)


@scenario(ANSWERS)
async def fragments_with_pings_and_pongs_between(peer: Peer) -> None:
    async def send(peer: Peer, request: dict) -> None:
        data = answer_bytes(request)
        parts = [data[i:i + 7] for i in range(0, len(data), 7)]
        out = b""
        for i, part in enumerate(parts):
            opcode = OP_TEXT if i == 0 else OP_CONTINUATION
            out += frame(part, opcode, fin=i == len(parts) - 1)
            if i < len(parts) - 1:
                out += frame(b"p%d" % i, OP_PING if i % 2 else OP_PONG)
        await peer.send(out)

    await answer_every_request(peer, send)


@scenario(ANSWERS)
async def one_byte_fragments_and_empty_ones(peer: Peer) -> None:
    async def send(peer: Peer, request: dict) -> None:
        data = answer_bytes(request)
        out = frame(b"", OP_TEXT, fin=False)
        for byte in data:
            out += frame(bytes([byte]), OP_CONTINUATION, fin=False) + frame(b"", OP_CONTINUATION, fin=False)
        out += frame(b"", OP_CONTINUATION, fin=True)
        await peer.send(out)

    await answer_every_request(peer, send)


@scenario(ANSWERS)
async def ping_flood(peer: Peer) -> None:
    async def send(peer: Peer, request: dict) -> None:
        await peer.send(b"".join(frame(b"%d" % i, OP_PING) for i in range(2000)))
        await peer.send(frame(answer_bytes(request)))

    await answer_every_request(peer, send)


@scenario(ANSWERS)
async def handshake_dripped(peer: Peer) -> None:
    await peer.handshake(drip=0.001)
    while True:
        request = await peer.next_request()
        await peer.send_text(answer(request))


@scenario(ANSWERS, fast=False, bulk=True)
async def large_answer(peer: Peer) -> None:
    async def send(peer: Peer, request: dict) -> None:
        message = answer(request)
        message["padding"] = "x" * (8 << 20)
        await peer.send_text(message)

    await answer_every_request(peer, send)


@scenario(ANSWERS, fast=False, bulk=True)
async def large_answer_of_small_numbers(peer: Peer) -> None:
    # Many small values, the costliest shape to decode (a member the call
    # ignores): answer_memory.py measures what it takes.
    async def send(peer: Peer, request: dict) -> None:
        head, tail = text_of(answer(request)).rsplit("}}", 1)
        padding = "[" + ",".join(["1"] * (8 << 20)) + "]"
        await peer.send(frame(f'{head},"padding":{padding}}}}}{tail}'))

    await answer_every_request(peer, send)


@scenario(EMPTY_ANSWER)
async def answer_with_neither_data_nor_error(peer: Peer) -> None:
    await peer.handshake()
    first = True
    while True:
        request = await peer.next_request()
        if first:
            await peer.send_text({"type": "graphql_response", "request_id": request["request_id"]})
            first = False
        else:
            await peer.send_text(answer(request))


# -- answered, then the connection ends ---------------------------------------------------


@scenario(ANSWERED_THEN_ENDS)
async def duplicate_answer(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(frame(answer_bytes(request)) * 2)
    await hold(peer)


@scenario(ANSWERED_THEN_ENDS)
async def answer_then_close_frame(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(frame(answer_bytes(request)) + close_frame(1000, "bye"))
    await hold(peer)


@scenario(ANSWERED_THEN_ENDS)
async def answer_then_reset(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(frame(answer_bytes(request)))
    await asyncio.sleep(0.05)
    peer.reset()


# -- nothing comes back --------------------------------------------------------------------


@scenario(WAITS)
async def never_answers(peer: Peer) -> None:
    await peer.handshake()
    await hold(peer)


@scenario(WAITS, gateway_options={"receive_buffer": 4096}, path_size=16 << 20, bulk=True)
async def stops_reading(peer: Peer) -> None:
    await peer.handshake()
    peer.stop_reading()
    await peer.until_released()


@scenario(WAITS)
async def answer_cut_short_then_silence(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(frame(answer_bytes(request))[:20])
    await hold(peer)


@scenario(WAITS, fast=False)
async def header_claims_more_than_the_frame_limit_then_silence(peer: Peer) -> None:
    await after_first_request(peer)
    await peer.send(frame(b"{", length=(16 << 20) + 1))
    await hold(peer)


# -- the handshake -----------------------------------------------------------------------


@scenario(CONNECT_WAITS)
async def never_completes_the_handshake(peer: Peer) -> None:
    await peer.read_handshake_request()
    await hold(peer)


@scenario(CONNECT_WAITS)
async def half_a_handshake_answer(peer: Peer) -> None:
    await peer.read_handshake_request()
    await peer.send(peer.handshake_response()[:40])
    await hold(peer)


@scenario(CONNECT_FAILS, text="")
async def reset_during_the_handshake(peer: Peer) -> None:
    await peer.read_handshake_request()
    peer.reset()


@scenario(CONNECT_FAILS, text="")
async def closed_during_the_handshake_answer(peer: Peer) -> None:
    await peer.read_handshake_request()
    await peer.send(peer.handshake_response()[:40])
    peer.close()
    await hold(peer)


@scenario(CONNECT_FAILS, text="")
async def garbage_handshake_answer(peer: Peer) -> None:
    await peer.read_handshake_request()
    await peer.send(random_bytes(512, seed=peer.index) + b"\r\n\r\n")
    await hold(peer)


@scenario(CONNECT_FAILS, text="WebSocket protocol error: ")
async def wrong_accept_key(peer: Peer) -> None:
    await peer.read_handshake_request()
    await peer.send(peer.handshake_response(accept="c3VyZWx5IG5vdCB0aGUga2V5"))
    await hold(peer)


@scenario(CONNECT_FAILS, text="HTTP error: 503 ")
async def service_unavailable(peer: Peer) -> None:
    await peer.read_handshake_request()
    await peer.send(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")
    await hold(peer)


@scenario(CONNECT_FAILS, text="")
async def endless_handshake_headers(peer: Peer) -> None:
    await peer.read_handshake_request()
    await peer.send(b"HTTP/1.1 101 Switching Protocols\r\n")
    for i in range(4000):  # far more header than any client reads
        await peer.send(b"X-Filler-%d: %s\r\n" % (i, b"y" * 200))
    await hold(peer)


@scenario(CONNECT_FAILS, text="HTTP error: 401 Unauthorized [redacted]")
async def token_in_reason_phrase(peer: Peer) -> None:
    await peer.read_handshake_request()
    await peer.send(f"HTTP/1.1 401 Unauthorized {TOKEN}\r\nContent-Length: 0\r\n\r\n".encode())
    await hold(peer)


# -- the token echoed into what the gateway sends -----------------------------------------


@scenario(ENDS, cause='the gateway closed the connection with code 4000 and reason "not for [redacted]"')
async def token_in_close_reason(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send(close_frame(4000, "not for " + request["auth_token"]))
    await hold(peer)


@scenario(ENDS, cause="message decode error, reason: message decode error, reason: "
                      'invalid type: string "[redacted]", expected u64')
async def token_as_request_id(peer: Peer) -> None:
    request = await after_first_request(peer)
    await peer.send_text({"type": "graphql_response", "request_id": request["auth_token"], "data": {"data": None}})
    await hold(peer)


async def refuse_each_request(peer: Peer, refusal: Any) -> None:
    """Answers every request with refusal(request, token), a gateway answer."""
    await peer.handshake()
    while True:
        request = await peer.next_request()
        await peer.send_text(refusal(request, request["auth_token"]))


@scenario(FAILS, text='GraphQL errors: [Error { message: "denied to [redacted]", locations: None, '
                      'path: Some([Key("[redacted]"), Index(0)]), '
                      'extensions: Some({"[redacted]": Array [String("[redacted]")]}) }]')
async def token_in_graphql_path(peer: Peer) -> None:
    def refusal(request: dict, token: str) -> dict:
        error = {"message": f"denied to {token}", "path": [token, 0], "extensions": {token: [token]}}
        return {"type": "graphql_response", "request_id": request["request_id"],
                "data": {"data": None, "errors": [error]}}

    await refuse_each_request(peer, refusal)


@scenario(FAILS, text="[redacted] has expired")
async def token_in_gateway_error(peer: Peer) -> None:
    await refuse_each_request(peer, lambda request, token: answer(request, error=f"{token} has expired"))


# -- the client's own time limits: open timeout and keep-alive -----------------------------

# Short enough for the quick run: a ping interval and a pong wait end a
# connection in under half a second.
FAST_KEEP_ALIVE = {"ping_interval": 0.2, "ping_timeout": 0.2}


@scenario(NO_PONG, connect_options=FAST_KEEP_ALIVE, deadline=2.0, timed=True)
async def silent_after_the_handshake(peer: Peer) -> None:
    """Reads everything and answers nothing, pings included."""
    await peer.handshake()
    await peer.ignore_frames()


@scenario(NO_PONG, connect_options=FAST_KEEP_ALIVE, deadline=2.0, timed=True, gateway_options={"process": True})
async def gateway_process_stopped(peer: Peer) -> None:
    """A healthy gateway in a process of its own, pongs included, until the
    test stops the process (SIGSTOP) while calls wait: its kernel still
    takes the client's bytes, but nothing comes back."""
    await serve_well(peer)


PONG_DELAY = 0.25
ANSWER_DELAY = 0.8


@scenario(KEPT_ALIVE, connect_options={"ping_interval": 0.1, "ping_timeout": 0.4}, timed=True)
async def late_pongs_and_a_late_answer(peer: Peer) -> None:
    """Every pong PONG_DELAY late (within the client's ping_timeout, but
    later than its ping_interval), the first answer ANSWER_DELAY late."""
    await peer.handshake()
    pending: set = set()

    async def later(delay: float, data: bytes) -> None:
        await asyncio.sleep(delay)
        await peer.send(data)

    try:
        while True:
            f = await peer.read_frame()
            peer.note(f)
            if f.opcode == OP_PING:
                pending.add(asyncio.ensure_future(later(PONG_DELAY, frame(f.payload, OP_PONG))))
            elif f.opcode == OP_TEXT:
                request = json.loads(f.payload)
                peer.requests.append(request)
                peer.gateway._notify()
                delay = ANSWER_DELAY if len(peer.requests) == 1 else 0.0
                pending.add(asyncio.ensure_future(later(delay, frame(answer_bytes(request)))))
            elif f.opcode == OP_CLOSE:
                return
    finally:
        for task in pending:
            task.cancel()


# The ping waits behind a request that the gateway never reads: the
# keep-alive ends the connection all the same.
scenario(NO_PONG, name="stops_reading_with_keep_alive", connect_options=FAST_KEEP_ALIVE, deadline=2.0, timed=True,
         gateway_options={"receive_buffer": 4096}, path_size=16 << 20, bulk=True)(stops_reading)

# With ping_timeout=None the client pings on, and the call waits.
scenario(WAITS, name="pings_without_a_pong_deadline", connect_options={"ping_interval": 0.05, "ping_timeout": None},
         min_pings=3, timed=True)(silent_after_the_handshake)


@scenario(CONNECT_TIMES_OUT, connect_options={"open_timeout": 0.25}, deadline=1.5, timed=True,
          gateway_options={"accept": False})
async def open_timeout_in_the_tcp_handshake(peer: Peer) -> None:
    """Never runs: the gateway's kernel drops the client's SYN."""
    raise AssertionError("a connection was accepted")


# The same behaviours as CONNECT_WAITS, with a time limit.
scenario(CONNECT_TIMES_OUT, name="open_timeout_with_the_handshake_unanswered",
         connect_options={"open_timeout": 0.3}, deadline=1.5, timed=True)(never_completes_the_handshake)
scenario(CONNECT_TIMES_OUT, name="open_timeout_after_half_a_handshake_answer",
         connect_options={"open_timeout": 0.3}, deadline=1.5, timed=True)(half_a_handshake_answer)


@scenario(CONNECT_TIMES_OUT, connect_options={"open_timeout": 0.3}, deadline=1.5, timed=True)
async def open_timeout_with_the_handshake_answer_dripped(peer: Peer) -> None:
    """A byte of the answer every 20 ms: never idle for long, but the whole
    answer takes seconds. The limit is on the opening as a whole."""
    await peer.read_handshake_request()
    dripping = asyncio.ensure_future(peer.send(peer.handshake_response(), drip=0.02))
    reading = asyncio.ensure_future(peer.drain_until_closed())
    try:
        await asyncio.wait([dripping, reading], return_when=asyncio.FIRST_COMPLETED)
    finally:
        dripping.cancel()
        reading.cancel()


scenario(CONNECT_WAITS, name="open_timeout_off_with_the_handshake_unanswered",
         connect_options={"open_timeout": None}, timed=True)(never_completes_the_handshake)


# -- the application closes the connection ----------------------------------------------


@scenario(CLOSED)
@scenario(CLOSED, name="answers_the_close_frame_async_with", close_with="async with")
async def answers_the_close_frame(peer: Peer) -> None:
    """Answers no request; answers the client's close frame with its own
    and closes TCP, as a gateway does."""
    await peer.handshake()
    try:
        while True:
            await peer.next_request()
    except PeerClosed:
        if not peer.close_frame_received:
            raise
    await peer.send(close_frame(1000))
    peer.close()


@scenario(CLOSED, close_seconds=(0.0, 6.5), fast=False, long=True)
async def ignores_the_close_frame(peer: Peer) -> None:
    """Answers nothing, not even the client's close frame: close() gives up
    waiting for the gateway's (after at most five seconds)."""
    await peer.handshake()
    await peer.ignore_frames()


def by_name(name: str) -> Scenario:
    for item in SCENARIOS:
        if item.name == name:
            return item
    raise KeyError(name)


def as_json(value: Any) -> str:
    return json.dumps(value, sort_keys=True)
