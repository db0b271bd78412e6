"""connect(..., max_in_flight=N): up to N calls of one connected object await
their answers at once; their requests still go out in the order of the
calls, and with the default, 1, one call at a time as before."""

from __future__ import annotations

import asyncio
import threading
import time

import pytest

from catalogue import path_of, succeed
from gateway import Delay, graphql_response


class Timed:
    """A `respond` that answers every request `delay` seconds after it came
    (the gateway goes on reading meanwhile), noting when each came."""

    def __init__(self, delay: float) -> None:
        self.delay = delay
        self.lock = threading.Lock()
        self.arrivals: list = []

    def __call__(self, request, connection):
        with self.lock:
            self.arrivals.append(time.monotonic())
        return Delay(self.delay, succeed(request))


async def test_sixty_four_calls_in_flight_take_about_one_answers_time(pelorin_remote, gateway, loop_kind):
    respond = Timed(0.2)
    gateway.respond = respond
    system = await pelorin_remote.connect(gateway.url, "token", max_in_flight=64)
    started = time.monotonic()
    results = await asyncio.gather(*(system.start_script(f"s{i}") for i in range(64)))
    elapsed = time.monotonic() - started
    # One at a time they would take 64 * 0.2 s = 12.8 s.
    assert elapsed < 3, f"64 calls took {elapsed:.2f} s"
    assert [r.status for r in results] == ["RUNNING"] * 64
    requests = gateway.connections[0].requests
    assert [r["request_id"] for r in requests] == list(range(64))
    assert [path_of(r) for r in requests] == [f"s{i}" for i in range(64)]


@pytest.mark.parametrize("limit, calls", [(1, 4), (3, 9)])
async def test_no_more_than_max_in_flight_calls_await_answers_at_once(pelorin_remote, gateway, limit, calls):
    # A request can go out only once a call before it has ended, i.e. its
    # answer came: request i + limit never reaches the gateway before request
    # i's answer was sent, `delay` after request i came. And the first
    # `limit` go out together.
    delay = 0.2
    respond = Timed(delay)
    gateway.respond = respond
    options = {} if limit == 1 else {"max_in_flight": limit}
    system = await pelorin_remote.connect(gateway.url, "token", **options)
    await asyncio.gather(*(system.play_sequence(f"p{i}") for i in range(calls)))
    arrivals = respond.arrivals
    assert len(arrivals) == calls
    gaps = [arrivals[i + limit] - arrivals[i] for i in range(calls - limit)]
    assert min(gaps) >= delay - 0.005, gaps
    assert arrivals[limit - 1] - arrivals[0] < delay
    assert [path_of(r) for r in gateway.connections[0].requests] == [f"p{i}" for i in range(calls)]


async def test_the_connections_end_fails_every_call_in_flight_and_every_waiting_one(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, "token", max_in_flight=3)
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    calls = [system.play_sequence(f"p{i}") for i in range(4)]
    await asyncio.to_thread(connection.wait_requests, 3)
    await asyncio.sleep(0.1)  # time for a fourth request that goes out too early
    assert len(connection.requests) == 3
    await asyncio.to_thread(connection.drop)
    outcomes = await asyncio.gather(*calls, return_exceptions=True)
    assert all(isinstance(o, pelorin_remote.ConnectionClosed) for o in outcomes), outcomes
    assert [str(o) for o in outcomes] == ["unknown: no response"] * 3 + [
        "message sending error, reason: send failed because receiver is gone"
    ]
    assert [o.sent for o in outcomes] == [True, True, True, False]


async def test_cancelled_calls_among_many_in_flight_leave_every_other_call_its_own_answer(
    pelorin_remote, gateway, loop_kind
):
    # 300 calls on one connection, at most 64 awaiting answers, each
    # answered with its own path 50 ms after it came. Cancelled in batches
    # as they go (before they start, while they wait for their turn, for room
    # on the connection and for their answers), each cancelled call ends
    # cancelled and every other one gets its own answer, in time.
    def respond(request, connection):
        data = {"playSequence": {"id": path_of(request)}}
        return Delay(0.05, graphql_response(request, data=data))

    gateway.respond = respond
    system = await pelorin_remote.connect(gateway.url, "token", max_in_flight=64)
    calls = [system.play_sequence(f"p{i}") for i in range(300)]
    cancelled = set()
    for batch, pause in enumerate([0, 0.02, 0.053, 0.056, 0.11]):
        await asyncio.sleep(pause)
        for i in range(batch, 300, 7):
            if calls[i].cancel():
                cancelled.add(i)
    outcomes = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), timeout=30)
    assert cancelled
    for i, outcome in enumerate(outcomes):
        if i in cancelled:
            assert isinstance(outcome, asyncio.CancelledError), (i, outcome)
        else:
            assert isinstance(outcome, pelorin_remote.PlayingSequence), (i, outcome)
            assert outcome.id == f"p{i}"
    # The requests that went out did so in the order of the calls, each
    # call's at most once, and the connection goes on.
    sent = [int(path_of(r)[1:]) for r in gateway.connections[0].requests]
    assert sent == sorted(set(sent))
    assert set(range(300)) - cancelled <= set(sent)
    assert (await system.play_sequence("after")).id == "after"


async def test_calls_cancelled_out_of_order_leave_the_connection_to_the_others(pelorin_remote, gateway):
    # Calls in flight together end in any order: here every other one is
    # cancelled, the latest first, across several multiples of 64 of the
    # request ids, once all their requests are out. The late answers to the
    # cancelled ones are dropped; the others get their own.
    def respond(request, connection):
        return Delay(0.4, graphql_response(request, data={"playSequence": {"id": path_of(request)}}))

    gateway.respond = respond
    system = await pelorin_remote.connect(gateway.url, "token", max_in_flight=200)
    calls = [system.play_sequence(f"p{i}") for i in range(200)]
    for _ in range(200):
        if gateway.connections and len(gateway.connections[0].requests) == 200:
            break
        await asyncio.sleep(0.01)
    assert len(gateway.connections[0].requests) == 200
    cancelled = set(range(199, -1, -2)) | {64, 128}
    for i in sorted(cancelled, reverse=True):
        assert calls[i].cancel()
    outcomes = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), timeout=10)
    for i, outcome in enumerate(outcomes):
        if i in cancelled:
            assert isinstance(outcome, asyncio.CancelledError), (i, outcome)
        else:
            assert isinstance(outcome, pelorin_remote.PlayingSequence), (i, outcome)
            assert outcome.id == f"p{i}"
    await asyncio.sleep(0.1)  # the last late answers are in
    assert (await system.play_sequence("after")).id == "after"


@pytest.mark.parametrize(
    "value, error, text",
    [
        (2.0, TypeError, "max_in_flight must be an int, not 'float'"),
        (True, TypeError, "max_in_flight must be an int, not 'bool'"),
        (None, TypeError, "max_in_flight must be an int, not 'NoneType'"),
        ("2", TypeError, "max_in_flight must be an int, not 'str'"),
        (0, ValueError, "max_in_flight must be an int greater than 0, not 0"),
        (-2, ValueError, "max_in_flight must be an int greater than 0, not -2"),
    ],
)
async def test_bad_max_in_flight_raises_at_the_call(pelorin_remote, value, error, text):
    with pytest.raises(error) as caught:
        pelorin_remote.connect("ws://127.0.0.1:1", "token", max_in_flight=value)
    assert str(caught.value) == text


async def test_a_huge_max_in_flight_is_no_limit_in_practice(pelorin_remote, gateway):
    gateway.respond = succeed
    system = await pelorin_remote.connect(gateway.url, "token", max_in_flight=10**400)
    infos = await asyncio.gather(*(system.query_system_info() for _ in range(3)))
    assert [info.serial for info in infos] == ["X100"] * 3


async def test_requests_stay_whole_and_in_order_behind_a_write_that_stalls(pelorin_remote, gateway):
    # The first request is too large for the socket to take at once while
    # the gateway doesn't read: the caller writes what goes, the rest follows
    # from the connection's thread. The requests made meanwhile, and the
    # keep-alive's pings, wait behind it; once the gateway reads again, each
    # arrives as the frame it was, in the order of the calls.
    gateway.respond = succeed
    system = await pelorin_remote.connect(gateway.url, "token", max_in_flight=8, ping_interval=0.02)
    connection = gateway.wait_connections(1)[0]
    connection.freeze()
    large = "/" + "x" * (8 << 20)
    first = asyncio.ensure_future(system.start_script(large))
    await asyncio.sleep(0.1)
    rest = [asyncio.ensure_future(system.start_script(f"s{i}")) for i in range(7)]
    await asyncio.sleep(0.2)  # several pings fall due meanwhile
    connection.thaw()
    results = await asyncio.wait_for(asyncio.gather(first, *rest), 10)
    assert [r.status for r in results] == ["RUNNING"] * 8
    requests = connection.requests
    assert [r["request_id"] for r in requests] == list(range(8))
    assert [path_of(r) for r in requests] == [large] + [f"s{i}" for i in range(7)]
    await system.close()
