"""The order of operations on connected objects: one connected object runs
its operations one at a time, first come first served, each holding its
lock for the whole exchange; different objects run in parallel."""

from __future__ import annotations

import asyncio
import gc
import importlib
import threading
import time
import weakref

import pytest

from conftest import wait_until
from catalogue import PLAY, SYSTEM_INFO, TRIGGER, path_of, succeed
from gateway import Delay


class OneAtATime:
    """A `respond` that answers every request a little later, from a thread
    of its own, and records the most requests ever outstanding on one
    connection."""

    def __init__(self, delay: float = 0.01) -> None:
        self.delay = delay
        self.lock = threading.Lock()
        self.outstanding: dict = {}
        self.most = 0
        self.timers: list = []

    def __call__(self, request, connection):
        with self.lock:
            self.outstanding[connection.index] = self.outstanding.get(connection.index, 0) + 1
            self.most = max(self.most, self.outstanding[connection.index])
            timer = threading.Timer(self.delay, self._answer, (request, connection))
            self.timers.append(timer)
        timer.start()
        return None

    def _answer(self, request, connection):
        with self.lock:
            self.outstanding[connection.index] -= 1
        connection.send(succeed(request))

    def join(self):
        for timer in list(self.timers):
            timer.join(5)


async def requests_of(connection, count):
    return await asyncio.to_thread(connection.wait_requests, count)


async def answer(connection, request):
    await asyncio.to_thread(connection.send, succeed(request))


async def assert_no_more_requests(connection, count):
    # Time for a request that is sent too early to arrive.
    await asyncio.sleep(0.1)
    assert len(connection.requests) == count


async def test_three_operations_reach_the_gateway_one_after_the_other(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, "token")
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    calls = [system.query_system_info(), system.start_script("s"), system.play_sequence("p")]
    for index, document in enumerate([SYSTEM_INFO, TRIGGER, PLAY]):
        requests = await requests_of(connection, index + 1)
        await assert_no_more_requests(connection, index + 1)
        assert requests[index]["document"] == document
        assert not any(call.done() for call in calls[index:])
        await answer(connection, requests[index])
    info, script, sequence = await asyncio.gather(*calls)
    assert (info.serial, script.status, sequence.id) == ("X100", "RUNNING", "7")


async def test_operations_run_first_come_first_served(pelorin_remote, gateway, loop_kind):
    # Calls in a row start tasks on different runtime threads; they still
    # reach the gateway in the order of the calls.
    respond = OneAtATime(delay=0.002)
    gateway.respond = respond
    system = await pelorin_remote.connect(gateway.url, "token")
    methods = [system.start_script, system.stop_script, system.play_sequence]
    calls = [methods[i % 3](f"op{i}") for i in range(120)]
    results = await asyncio.gather(*calls)
    respond.join()
    requests = gateway.connections[0].requests
    assert [path_of(r) for r in requests] == [f"op{i}" for i in range(120)]
    assert [r["request_id"] for r in requests] == list(range(120))
    assert respond.most == 1
    assert [type(r).__name__ for r in results] == ["Script", "Script", "PlayingSequence"] * 40


async def test_an_awaitable_never_awaited_still_runs_and_holds_up_later_ones(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, "token")
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    system.start_script("never awaited")  # the awaitable is dropped at once
    later = system.query_system_info()
    [first] = await requests_of(connection, 1)
    assert path_of(first) == "never awaited"
    await assert_no_more_requests(connection, 1)
    assert not later.done()
    await answer(connection, first)
    second = (await requests_of(connection, 2))[1]
    assert second["document"] == SYSTEM_INFO
    await answer(connection, second)
    assert (await later).serial == "X100"


async def test_a_cancelled_waiter_gives_up_its_place(pelorin_remote, gateway, loop_kind):
    system = await pelorin_remote.connect(gateway.url, "token")
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    first = system.play_sequence("first")
    await requests_of(connection, 1)
    second, third = system.play_sequence("second"), system.play_sequence("third")
    await asyncio.sleep(0.05)
    second.cancel()
    await asyncio.sleep(0.1)  # the cancellation reaches the waiting task
    await answer(connection, connection.requests[0])
    assert (await first).id == "7"
    requests = await requests_of(connection, 2)
    assert path_of(requests[1]) == "third"
    await answer(connection, requests[1])
    assert (await third).id == "7"
    await assert_no_more_requests(connection, 2)
    with pytest.raises(asyncio.CancelledError):
        await second


async def test_a_cancelled_burst_lets_go_of_its_futures_without_further_calls(pelorin_remote, gateway, loop_kind):
    system = await pelorin_remote.connect(gateway.url, "token")
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    holder = system.start_script("unanswered")
    await requests_of(connection, 1)
    burst = [system.start_script(f"waiting {i}") for i in range(3000)]
    await asyncio.sleep(0.05)  # most of them wait for the lock by now
    watches = [weakref.ref(future) for future in burst]
    for future in burst:
        future.cancel()
    outcomes = await asyncio.gather(*burst, return_exceptions=True)
    assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)
    del burst, outcomes, future
    deadline = time.monotonic() + 2
    while True:
        gc.collect()
        alive = sum(1 for watch in watches if watch() is not None)
        if alive == 0 or time.monotonic() > deadline:
            break
        await asyncio.sleep(0.05)
    assert alive == 0
    # None of them reached the gateway, and the connection goes on.
    await answer(connection, connection.requests[0])
    assert (await holder).status == "RUNNING"
    await assert_no_more_requests(connection, 1)


async def test_bursts_cancelled_at_once_end_cancelled_and_the_connection_goes_on(pelorin_remote, gateway, loop_kind):
    # Each call's waits, its answer and its cancellation are handled one at a
    # time on its connection's strand: bursts of calls cancelled as soon as
    # they are made race their starts, their turns and their cancellations on
    # every runtime thread, and must all end cancelled, with the process
    # alive. Blocking calls that time out at once do the same from threads.
    system = await pelorin_remote.connect(gateway.url, "token")
    for _ in range(10):
        burst = [system.query_system_info() for _ in range(10000)]
        for call in burst:
            call.cancel()
        outcomes = await asyncio.gather(*burst, return_exceptions=True)
        assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)

    sync = importlib.import_module("pelorin_remote.sync")
    blocking = sync.connect(gateway.url, "token")
    timed_out = []

    def calls() -> None:
        for _ in range(100):
            try:
                blocking.query_system_info(timeout=0.0005)
            except TimeoutError:
                timed_out.append(1)

    threads = [threading.Thread(target=calls) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        await asyncio.to_thread(thread.join)
    assert len(timed_out) == 800

    gateway.respond = succeed
    assert (await system.query_system_info()).serial == "X100"
    assert (await asyncio.to_thread(blocking.query_system_info)).serial == "X100"
    await asyncio.to_thread(blocking.close)


async def test_a_cancelled_holder_releases_the_lock(pelorin_remote, gateway, loop_kind):
    system = await pelorin_remote.connect(gateway.url, "token")
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    holder = system.start_script("unanswered")
    await requests_of(connection, 1)
    waiting = system.stop_script("next")
    await assert_no_more_requests(connection, 1)
    holder.cancel()
    requests = await requests_of(connection, 2)
    assert path_of(requests[1]) == "next"
    await answer(connection, requests[1])
    assert (await waiting).status == "RUNNING"
    # The answer to the abandoned request, late, is dropped and the
    # connection goes on.
    await answer(connection, requests[0])
    gateway.respond = succeed
    assert (await system.query_system_info()).serial == "X100"


async def test_a_timed_out_operation_leaves_the_object_usable(pelorin_remote, gateway, loop_kind):
    # Every answer comes late: the first call's answer arrives while the
    # second call waits for its own.
    gateway.respond = lambda request, connection: Delay(0.3, succeed(request))
    system = await pelorin_remote.connect(gateway.url, "token")
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(system.query_system_info(), 0.1)
    info = await system.query_system_info()
    assert info.serial == "X100"
    assert (await system.play_sequence("p")).id == "7"
    assert [r["request_id"] for r in gateway.connections[0].requests] == [0, 1, 2]


async def test_different_objects_run_in_parallel(pelorin_remote, gateway):
    first = await pelorin_remote.connect(gateway.url, "token")
    second = await pelorin_remote.connect(gateway.url, "token")
    connections = await asyncio.to_thread(gateway.wait_connections, 2)
    slow = first.play_sequence("slow")
    assert await asyncio.to_thread(wait_until, lambda: any(c.requests for c in connections))
    [held] = [c for c in connections if c.requests]
    [other] = [c for c in connections if c is not held]
    # The first object's operation is under way; the second's goes ahead.
    fast = second.play_sequence("fast")
    [request] = await requests_of(other, 1)
    await answer(other, request)
    assert (await fast).id == "7"
    assert not slow.done()
    await answer(held, held.requests[0])
    assert (await slow).id == "7"


async def test_an_operation_under_way_finishes_after_its_object_is_dropped(pelorin_remote, gateway):
    system = await pelorin_remote.connect(gateway.url, "token")
    [connection] = await asyncio.to_thread(gateway.wait_connections, 1)
    pending = system.play_sequence("p")
    [request] = await requests_of(connection, 1)
    del system
    await asyncio.sleep(0.1)
    assert not connection.closed.is_set()
    await answer(connection, request)
    assert (await pending).id == "7"
    # The operation held the last share: the connection ends with it.
    assert await asyncio.to_thread(connection.wait_closed)
    assert not connection.close_frame_received
