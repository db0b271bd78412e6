"""The client's side of a hostile-gateway scenario: connects, makes calls,
and checks that every call ends as the scenario's outcome says. Shared by
tests/python/test_hostile_gateway.py and the reliability runs.

    seen = await exercise(pelorin_remote, scenario, gateway)

raises AssertionError on anything unexpected and returns the texts of the
failures it saw, for the figures.
"""

from __future__ import annotations

import asyncio
import ctypes
import gc
import os
import time
from typing import Any, Callable, Optional

from hostile_gateway import HostileGateway
from scenarios import (
    ANSWERED_THEN_ENDS,
    ANSWERS,
    CONNECT_FAILS,
    CONNECT_WAITS,
    EMPTY_ANSWER,
    ENDS,
    GONE,
    NO_RESPONSE,
    WAITS,
    Scenario,
)

OPERATIONS = ("system", "start", "stop", "play")

# How long a call must stay pending to count as waiting, and the most any
# single step may take.
PATIENCE = 0.3
STEP = float(os.environ.get("PELORIN_RELIABILITY_STEP", "20"))


def start_call(system: Any, kind: str, path_size: int = 8) -> "asyncio.Future[Any]":
    """Starts one operation (the call itself, not the await, starts it)."""
    path = "/p/" + "x" * max(0, path_size - 3)
    if kind == "system":
        return system.query_system_info()
    if kind == "start":
        return system.start_script(path)
    if kind == "stop":
        return system.stop_script(path)
    return system.play_sequence(path)


def check_result(kind: str, value: Any) -> None:
    """The value the good answer (hostile_gateway.good_data) must give."""
    name = type(value).__name__
    if kind == "system":
        assert name == "PelorinSystemInfo", name
        assert (value.serial, value.version, value.name) == ("SN-1", "1.2.3", "stage")
    elif kind == "play":
        assert name == "PlayingSequence", name
        assert value.id.isdigit(), value.id
    else:
        assert name == "Script", name


def text_of(outcome: Any) -> str:
    if isinstance(outcome, BaseException):
        if type(outcome).__name__ == "PelorinError":
            return str(outcome)
        return f"{type(outcome).__name__}: {outcome}"
    return "ok"


async def settle(futures: list, step: float = STEP) -> list:
    """Every future's outcome (value or exception), within `step` seconds."""
    return list(await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), step))


async def expect_pending_then_cancel(future: "asyncio.Future[Any]", what: str) -> None:
    """The call is still pending after PATIENCE seconds; then cancels it.
    (Whether its background operation let go of everything shows once the
    object is dropped: its socket must close.)"""
    done, _ = await asyncio.wait([future], timeout=PATIENCE)
    if done:
        (outcome,) = await settle([future])
        raise AssertionError(f"{what} ended although nothing came back: {text_of(outcome)}")
    future.cancel()
    await asyncio.sleep(0)
    assert future.cancelled(), f"{what} was not cancelled"


async def wait_for_thread_event(condition: Callable[[], bool], timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.005)
    return True


async def exercise(module: Any, scenario: Scenario, gateway: HostileGateway, *, first_op: int = 0,
                   released_after: Optional[Callable[[], Any]] = None, step: Optional[float] = None) -> list:
    """Runs the client's side of `scenario` against `gateway`; returns the
    texts of the outcomes, first call first. For WAITS, `released_after` is
    awaited once the object has been dropped and before the gateway lets go
    of the connection (the fd check goes there: a gateway that doesn't read
    doesn't see the client close). `step` replaces STEP, the most any one
    step may take."""
    step = step or STEP
    kinds = [OPERATIONS[(first_op + i) % len(OPERATIONS)] for i in range(4)]
    outcome = scenario.outcome

    if outcome in (CONNECT_FAILS, CONNECT_WAITS):
        connecting = asyncio.ensure_future(module.connect(gateway.url, "token"))
        if outcome == CONNECT_WAITS:
            await expect_pending_then_cancel(connecting, "connect")
            assert await wait_for_thread_event(lambda: gateway.open_peers() == 0, step), "socket left open"
            return ["cancelled"]
        (result,) = await settle([connecting], step)
        assert type(result).__name__ == "PelorinError", f"connect gave {text_of(result)}"
        assert len(result.args) == 1
        assert str(result).startswith("Communication error: " + scenario.text), str(result)
        return [str(result)]

    system = await asyncio.wait_for(module.connect(gateway.url, "token"), step)
    peer = gateway.wait_peers(1)[-1]

    if outcome == WAITS:
        first = asyncio.ensure_future(start_call(system, "start", scenario.path_size))
        await expect_pending_then_cancel(first, "the first call")
        second = asyncio.ensure_future(start_call(system, kinds[1]))
        await expect_pending_then_cancel(second, "the second call")
        del system, first, second
        gc.collect()
        if released_after is not None:
            await released_after()
        peer.release.set()
        assert await wait_for_thread_event(peer.closed.is_set, step), "dropping the object left the socket open"
        return ["cancelled", "cancelled"]

    # Three calls at once: they reach the gateway one after the other, in
    # the order in which their tasks asked for the object's lock (which
    # need not be the order of the calls).
    outcomes = await settle([start_call(system, kind) for kind in kinds[:3]], step)
    texts = [text_of(o) for o in outcomes]
    seen = sorted(texts)
    if outcome == ENDS:
        assert seen == sorted([NO_RESPONSE, GONE, GONE]), texts
    elif outcome == EMPTY_ANSWER:
        assert seen == sorted([NO_RESPONSE, "ok", "ok"]), texts
    elif outcome == ANSWERS:
        assert seen == ["ok", "ok", "ok"], texts
    elif outcome == ANSWERED_THEN_ENDS:
        # The first answer arrives; the connection ends right after it, so
        # the next request is refused or (if it was queued in time) left
        # without an answer, and the last one is refused.
        assert texts.count("ok") == 1 and all(t in ("ok", NO_RESPONSE, GONE) for t in texts), texts
    else:
        raise AssertionError(f"unknown outcome {outcome}")
    for kind, result, text in zip(kinds, outcomes, texts):
        if text == "ok":
            check_result(kind, result)

    # The next call, once the dust has settled.
    if outcome in (ENDS, ANSWERED_THEN_ENDS):
        assert await wait_for_thread_event(peer.closed.is_set, step), "the ended connection's socket stays open"
    (later,) = await settle([start_call(system, kinds[3])], step)
    texts.append(text_of(later))
    expected_later = "ok" if outcome in (ANSWERS, EMPTY_ANSWER) else GONE
    assert texts[-1] == expected_later, texts
    if expected_later == "ok":
        check_result(kinds[3], later)
    del system
    gc.collect()
    assert await wait_for_thread_event(peer.closed.is_set, step), "dropping the object left the socket open"
    return texts


# -- measurements ------------------------------------------------------------


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def rss_kib() -> int:
    """Resident memory once the C heap has given its free pages back to the
    system (glibc's malloc_trim), so that it counts what is still in use
    rather than how the heap happens to be cut up."""
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


async def fds_back_to(baseline: int, timeout: float = 5.0) -> Optional[int]:
    """None once the count is back at `baseline`, else the count seen last."""
    deadline = time.monotonic() + timeout
    while True:
        gc.collect()
        now = open_fds()
        if now <= baseline:
            return None
        if time.monotonic() > deadline:
            return now
        await asyncio.sleep(0.01)
