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
    CLOSED,
    CLOSED_BY_THE_APPLICATION,
    CONNECT_FAILS,
    CONNECT_TIMES_OUT,
    CONNECT_WAITS,
    EMPTY_ANSWER,
    ENDS,
    FAILS,
    GONE,
    KEPT_ALIVE,
    NO_PONG,
    NO_RESPONSE,
    TOKEN,
    WAITS,
    Scenario,
    keep_alive_timeout,
    open_timeout,
)

OPERATIONS = ("system", "start", "stop", "play")

# How long a call must stay pending to count as waiting, and the most any
# single step may take.
PATIENCE = 0.3
STEP = float(os.environ.get("PELORIN_RELIABILITY_STEP", "20"))
# What "at once" allows: a call on an ended connection fails within this,
# and so do the calls waiting when close() is called; close() of a
# connection that has already ended takes no longer.
AT_ONCE = 0.5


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


def is_pelorin_error(outcome: Any) -> bool:
    """A PelorinError or one of its kinds (ConnectionClosed, ...)."""
    return any(cls.__name__ == "PelorinError" for cls in type(outcome).__mro__)


def text_of(outcome: Any) -> str:
    if isinstance(outcome, BaseException):
        if is_pelorin_error(outcome):
            return str(outcome)
        return f"{type(outcome).__name__}: {outcome}"
    return "ok"


def with_cause(outcome: Any) -> str:
    """text_of(outcome), followed by the text of its cause if it has one."""
    cause = getattr(outcome, "__cause__", None)
    return text_of(outcome) + (f" <- {text_of(cause)}" if cause is not None else "")


def failure_texts(outcome: Any) -> list:
    """Every text a failure shows: its own, its arguments', its cause's."""
    if not isinstance(outcome, BaseException):
        return []
    texts = [str(outcome), repr(outcome), repr(outcome.args)]
    return texts + failure_texts(outcome.__cause__)


def check_no_token(outcomes: list) -> None:
    """Whatever the gateway sent, no failure shows the client's token."""
    for outcome in outcomes:
        shown = [text for text in failure_texts(outcome) if TOKEN in text]
        assert not shown, f"a failure shows the token: {shown[0]}"


def check_causes(module: Any, outcomes: list, expected: Optional[str] = None) -> None:
    """Every failure of an ended connection is a ConnectionClosed and carries
    a PelorinError saying why it ended (with the text `expected`, when given),
    which is its reason too; a refused call was never sent."""
    for outcome in outcomes:
        if text_of(outcome) not in (NO_RESPONSE, GONE):
            continue
        cause = outcome.__cause__
        assert type(cause) is module.PelorinError and str(cause), \
            f"{text_of(outcome)!r} has the cause {cause!r}, not a PelorinError saying why the connection ended"
        if expected is not None:
            assert str(cause) == expected, f"{text_of(outcome)!r} is caused by {str(cause)!r}, not {expected!r}"
        assert type(outcome) is module.ConnectionClosed, f"{text_of(outcome)!r} is a {type(outcome).__name__}"
        assert outcome.reason == str(cause), (outcome.reason, str(cause))
        if text_of(outcome) == GONE:
            assert outcome.sent is False, "a refused call says it was sent"


async def check_ended(system: Any, step: float) -> None:
    """An ended connection says so, and closing it is harmless and quick."""
    assert system.closed is True, "the connection has ended, but `closed` is not True"
    started = time.monotonic()
    await asyncio.wait_for(system.close(), step)
    took = time.monotonic() - started
    assert took <= AT_ONCE, f"close() of an ended connection took {took:.2f} s"
    assert system.closed is True


async def connect(module: Any, scenario: Scenario, gateway: HostileGateway, step: float) -> Any:
    return await asyncio.wait_for(module.connect(gateway.url, TOKEN, **scenario.connect_options), step)


async def settle(futures: list, step: float = STEP) -> list:
    """Every future's outcome (value or exception), within `step` seconds;
    no failure among them shows the token."""
    outcomes = list(await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), step))
    check_no_token(outcomes)
    return outcomes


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

    if outcome == CONNECT_TIMES_OUT:
        return await connect_times_out(module, scenario, gateway, step)
    if outcome == NO_PONG:
        return await no_pong(module, scenario, gateway, kinds, step)
    if outcome == KEPT_ALIVE:
        return await kept_alive(module, scenario, gateway, kinds, step)
    if outcome == CLOSED:
        return await closed_by_the_application(module, scenario, gateway, kinds, step)

    if outcome in (CONNECT_FAILS, CONNECT_WAITS):
        connecting = asyncio.ensure_future(module.connect(gateway.url, TOKEN, **scenario.connect_options))
        if outcome == CONNECT_WAITS:
            await expect_pending_then_cancel(connecting, "connect")
            assert await wait_for_thread_event(lambda: gateway.open_peers() == 0, step), "socket left open"
            return ["cancelled"]
        (result,) = await settle([connecting], step)
        assert isinstance(result, module.ConnectError), f"connect gave {type(result).__name__}: {text_of(result)}"
        assert len(result.args) == 1
        assert str(result).startswith("Communication error: " + scenario.text), str(result)
        return [str(result)]

    system = await connect(module, scenario, gateway, step)
    peer = gateway.wait_peers(1)[-1]

    if outcome == WAITS:
        first = asyncio.ensure_future(start_call(system, "start", scenario.path_size))
        await expect_pending_then_cancel(first, "the first call")
        second = asyncio.ensure_future(start_call(system, kinds[1]))
        await expect_pending_then_cancel(second, "the second call")
        assert system.closed is False, "`closed` is True on a connection that waits"
        assert peer.pings >= scenario.min_pings, f"the gateway saw {peer.pings} pings, not {scenario.min_pings}"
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
        assert all(type(o) is module.ProtocolError for o in outcomes if text_of(o) != "ok"), outcomes
    elif outcome == ANSWERS:
        assert seen == ["ok", "ok", "ok"], texts
    elif outcome == FAILS:
        assert all(t.startswith(scenario.text) for t in texts), texts
        assert all(type(o) in (module.GatewayError, module.GraphQLError) for o in outcomes), outcomes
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
    ends = outcome in (ENDS, ANSWERED_THEN_ENDS)
    if ends:
        check_causes(module, outcomes, scenario.cause or None)

    # The next call, once the dust has settled.
    if ends:
        assert await wait_for_thread_event(peer.closed.is_set, step), "the ended connection's socket stays open"
    else:
        assert system.closed is False, "`closed` is True on a connection that lives on"
    (later,) = await settle([start_call(system, kinds[3])], step)
    texts.append(text_of(later))
    if outcome == FAILS:
        assert texts[-1].startswith(scenario.text), texts
    elif outcome in (ANSWERS, EMPTY_ANSWER):
        assert texts[-1] == "ok", texts
        check_result(kinds[3], later)
    else:
        assert texts[-1] == GONE, texts
        check_causes(module, [later])
        await check_ended(system, step)
    del system
    gc.collect()
    assert await wait_for_thread_event(peer.closed.is_set, step), "dropping the object left the socket open"
    return texts


async def connect_times_out(module: Any, scenario: Scenario, gateway: HostileGateway, step: float) -> list:
    limit = scenario.connect_options["open_timeout"]
    started = time.monotonic()
    (result,) = await settle([module.connect(gateway.url, TOKEN, **scenario.connect_options)], step)
    took = time.monotonic() - started
    assert type(result) is module.OpenTimeout, f"connect gave {type(result).__name__}: {text_of(result)} after {took:.2f} s"
    assert len(result.args) == 1
    assert str(result) == open_timeout(limit), repr(str(result))
    assert limit <= took <= scenario.deadline, \
        f"connect with open_timeout={limit} failed after {took:.2f} s, not within {limit}..{scenario.deadline} s"
    assert await wait_for_thread_event(lambda: gateway.open_peers() == 0, step), "socket left open"
    return [f"{result} (after {took:.1f} s)"]


async def no_pong(module: Any, scenario: Scenario, gateway: HostileGateway, kinds: list, step: float) -> list:
    """The connection ends for want of a pong. A gateway in a process of its
    own answers calls and pings at first, and is stopped once the idle
    connection has outlived a few pings."""
    interval = scenario.connect_options["ping_interval"]
    timeout = scenario.connect_options["ping_timeout"]
    in_process = not scenario.gateway_options.get("process")
    cause = keep_alive_timeout(timeout)
    system = await connect(module, scenario, gateway, step)
    connected = time.monotonic()
    texts: list = []
    try:
        if in_process:
            peer = gateway.wait_peers(1)[-1]
            # No pong can come in time before a ping interval and a pong
            # wait have passed since the connection opened.
            origin, earliest, what = connected, interval + timeout - 0.1, "the connection opened"
        else:
            (answered,) = await settle([start_call(system, kinds[3])], step)
            await asyncio.sleep(interval + timeout + 0.2)
            (answered_later,) = await settle([start_call(system, kinds[0])], step)
            assert [text_of(answered), text_of(answered_later)] == ["ok", "ok"], \
                f"a gateway that answers pings: {text_of(answered)}, then {text_of(answered_later)}"
            assert system.closed is False
            texts.append("ok, idle, ok")
            gateway.stop_process()
            # A ping sent just before the stop may have gone unanswered.
            origin, earliest, what = time.monotonic(), timeout - 0.1, "the gateway was stopped"
        calls_started = time.monotonic()
        if scenario.path_size > 8:
            # A request too big for a gateway that doesn't read: its write
            # stalls, with the ping and the other two calls queued behind it.
            futures = [asyncio.ensure_future(start_call(system, "start", scenario.path_size))]
            await asyncio.sleep(0.05)
            futures += [asyncio.ensure_future(start_call(system, kind)) for kind in kinds[1:3]]
        else:
            futures = [asyncio.ensure_future(start_call(system, kind)) for kind in kinds[:3]]
        await asyncio.wait(futures, timeout=step, return_when=asyncio.FIRST_COMPLETED)
        ended = time.monotonic()
        outcomes = await settle(futures, step)
        texts += [with_cause(o) for o in outcomes]
        assert sorted(text_of(o) for o in outcomes) == sorted([NO_RESPONSE, GONE, GONE]), texts
        check_causes(module, outcomes, cause)
        assert ended - origin >= earliest, \
            f"the connection ended {ended - origin:.2f} s after {what}, sooner than the keep-alive allows"
        assert ended - calls_started <= scenario.deadline, \
            f"the calls ended {ended - calls_started:.2f} s after they started, later than {scenario.deadline} s"
        if in_process and peer.reading:
            assert peer.pings >= 1, "the connection ended, but the gateway saw no ping"
        started = time.monotonic()
        (later,) = await settle([start_call(system, kinds[3])], step)
        took = time.monotonic() - started
        texts.append(with_cause(later))
        assert text_of(later) == GONE and took <= AT_ONCE, f"{texts[-1]} after {took:.2f} s"
        check_causes(module, [later], cause)
        await check_ended(system, step)
        texts.append(f"ended {ended - calls_started:.1f} s after the calls")
    finally:
        if not in_process:
            gateway.continue_process()
    del system
    gc.collect()
    if in_process:
        peer.release.set()  # a gateway that doesn't read lets go once told
        assert await wait_for_thread_event(peer.closed.is_set, step), "the ended connection's socket stays open"
    else:
        assert await wait_for_thread_event(lambda: gateway.open_peers() == 0, step), \
            "the ended connection's socket stays open"
    return texts


async def kept_alive(module: Any, scenario: Scenario, gateway: HostileGateway, kinds: list, step: float) -> list:
    """Pongs that come late, but within ping_timeout, keep the connection:
    a call that waits through several pings is answered."""
    interval = scenario.connect_options["ping_interval"]
    system = await connect(module, scenario, gateway, step)
    connected = time.monotonic()
    peer = gateway.wait_peers(1)[-1]
    (slow,) = await settle([start_call(system, kinds[0])], step)
    alive = time.monotonic() - connected
    pings = peer.pings
    assert text_of(slow) == "ok", f"the late answer after {alive:.2f} s: {with_cause(slow)}"
    check_result(kinds[0], slow)
    most = alive / interval + 2
    assert 2 <= pings <= most, f"{pings} pings in {alive:.2f} s at an interval of {interval} s"
    assert system.closed is False
    (later,) = await settle([start_call(system, kinds[1])], step)
    assert text_of(later) == "ok", with_cause(later)
    del system
    gc.collect()
    assert await wait_for_thread_event(peer.closed.is_set, step), "dropping the object left the socket open"
    return ["ok", f"{pings} pings in {alive:.1f} s", "ok"]


async def closed_by_the_application(module: Any, scenario: Scenario, gateway: HostileGateway, kinds: list,
                                    step: float) -> list:
    """close(), or the end of `async with`, while three calls wait: they
    fail at once, whatever the close handshake takes."""
    system = await connect(module, scenario, gateway, step)
    peer = gateway.wait_peers(1)[-1]
    ended: list = []

    def start_calls() -> list:
        futures = [asyncio.ensure_future(start_call(system, kind)) for kind in kinds[:3]]
        for future in futures:
            future.add_done_callback(lambda _: ended.append(time.monotonic()))
        return futures

    async def first_request_arrived() -> None:
        assert await wait_for_thread_event(lambda: len(peer.requests) >= 1, step), "no request reached the gateway"

    if scenario.close_with == "async with":
        async with system as entered:
            assert entered is system, "`async with` gives another object than the connection"
            futures = start_calls()
            await first_request_arrived()
            closing = time.monotonic()
    else:
        futures = start_calls()
        await first_request_arrived()
        closing = time.monotonic()
        await asyncio.wait_for(system.close(), step)
    took = time.monotonic() - closing
    outcomes = await settle(futures, step)
    texts = [with_cause(o) for o in outcomes]
    assert sorted(text_of(o) for o in outcomes) == sorted([NO_RESPONSE, GONE, GONE]), texts
    check_causes(module, outcomes, CLOSED_BY_THE_APPLICATION)
    assert max(ended) - closing <= AT_ONCE, \
        f"the waiting calls ended {max(ended) - closing:.2f} s after closing began"
    least, most = scenario.close_seconds
    assert least <= took <= most, f"closing took {took:.2f} s, not {least}..{most} s"
    assert system.closed is True, "`closed` is not True after close()"
    assert peer.close_payload[:2] == (1000).to_bytes(2, "big"), \
        f"the gateway got the close frame {peer.close_payload!r}, not one with code 1000"
    await check_ended(system, step)  # a second close() is harmless
    (later,) = await settle([start_call(system, kinds[3])], step)
    texts.append(with_cause(later))
    assert text_of(later) == GONE, texts
    check_causes(module, [later], CLOSED_BY_THE_APPLICATION)
    assert await wait_for_thread_event(peer.closed.is_set, step), "the closed connection's socket stays open"
    del system
    gc.collect()
    texts.append(f"closed in {took:.1f} s")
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
