"""pelorin_remote.Fleet: one operation on many systems, one outcome each, run
against real gateways on loopback (the testing kit's SimulatedFleet, and the
scripted gateway where a test needs a failure the simulated one has not)."""

from __future__ import annotations

import asyncio
import random
import time
from typing import Any, Iterator

import pytest
from gateway import Close, Gateway, gateway_error, graphql_response, refused_url

INFO = {"system": {"serial": "SN-1", "name": None, "version": "1"}}


@pytest.fixture
def sims(pelorin_remote) -> Iterator[Any]:
    from pelorin_remote.testing import SimulatedFleet

    with SimulatedFleet(8, scripts={"scripts/lights": "LOADED"}, projects=["projects/show"]) as fleet:
        yield fleet


def system(pelorin_remote, name: str, url: str, **options: Any) -> Any:
    return pelorin_remote.System(name, url, "token", frozenset(), options)


def shown(outcome: Any) -> str:
    return "ok" if outcome.ok else type(outcome.error).__name__


# -- outcomes


async def test_every_fault_on_some_systems_leaves_the_others_outcomes_right(pelorin_remote, sims):
    systems = sims.systems()
    sims[1].fail_next("unavailable: the system is busy")
    sims[2].fail_next_graphql("no such system", path=["system"])
    sims[3].reject_tokens()
    sims[4].go_silent()
    sims[5].set_latency(30)
    refused = pelorin_remote.System("refused", refused_url(), "token")
    systems.insert(6, refused)
    async with pelorin_remote.Fleet(systems, retry_wait=0.01) as fleet:
        # sims[0] with an open connection that the gateway then closes: the run opens another.
        assert [o.ok for o in await fleet.select(names=["sim-0001"]).query_system_info()] == [True]
        sims[0].close_connections()
        started = time.monotonic()
        outcomes = await fleet.query_system_info(timeout=5, deadline=1.5)
    assert time.monotonic() - started < 4
    assert [o.name for o in outcomes] == [s.name for s in systems]
    assert [shown(o) for o in outcomes] == [
        "ok", "GatewayError", "GraphQLError", "GatewayError", "DeadlinePassed", "DeadlinePassed", "ConnectError",
        "ok", "ok"]
    assert [o.result.serial for o in outcomes if o.ok] == ["SIM-0001", "SIM-0007", "SIM-0008"]
    assert [o.attempts for o in outcomes] == [1, 1, 1, 1, 1, 1, 3, 1, 1]
    assert all(o.result is None for o in outcomes if not o.ok)
    assert outcomes[3].error.message == "unauthorized: Signature has expired"
    assert 1.0 < outcomes[4].seconds < 3


async def test_each_operation_runs_on_every_system_with_its_argument(pelorin_remote, sims):
    async with pelorin_remote.Fleet(sims.systems()) as fleet:
        started = await fleet.start_script("scripts/lights")
        played = await fleet.play_sequence("projects/show")
        stopped = await fleet.stop_script("scripts/missing")
    assert {o.result.status for o in started} == {"RUNNING"}
    assert all(gateway.scripts == {"scripts/lights": "RUNNING"} for gateway in sims)
    assert [o.result.id for o in played] == ["1"] * len(sims)
    assert {type(o.error).__name__ for o in stopped} == {"GraphQLError"}


# -- connections


async def test_connections_stay_open_between_runs_and_reopen_once_ended(pelorin_remote):
    def answer(request, connection):
        return graphql_response(request, data=INFO)

    with Gateway(answer) as first, Gateway(answer) as second:
        fleet = pelorin_remote.Fleet([system(pelorin_remote, "a", first.url), system(pelorin_remote, "b", second.url)])
        async with fleet:
            for _ in range(3):
                assert [o.ok for o in await fleet.query_system_info()] == [True, True]
            # A smaller fleet shares them.
            assert [o.ok for o in await fleet.select(names=["a"]).query_system_info()] == [True]
            assert [o.ok for o in await fleet.shard(1, 1).query_system_info()] == [True, True]
            assert (len(first.connections), len(second.connections)) == (1, 1)
            assert len(first.connections[0].requests) == 5
            first.connections[0].close(1001, "restart")
            assert first.connections[0].wait_closed()
            await asyncio.sleep(0.1)  # the close frame reaches the client
            assert [o.ok for o in await fleet.query_system_info()] == [True, True]
            assert (len(first.connections), len(second.connections)) == (2, 1)
        # Leaving `async with` closed them all.
        assert first.wait_all_closed() and second.wait_all_closed()


async def test_the_bound_holds_the_connections_opening_at_once(pelorin_remote):
    with Gateway(handshake="never") as silent:
        systems = [system(pelorin_remote, f"s{i}", silent.url, open_timeout=0.3) for i in range(8)]
        most = 0

        async def watch() -> None:
            nonlocal most
            while True:
                most = max(most, silent.open_connections())
                await asyncio.sleep(0.005)

        watcher = asyncio.ensure_future(watch())
        try:
            outcomes = await pelorin_remote.Fleet(systems, retries=0).query_system_info(concurrency=3)
        finally:
            watcher.cancel()
    assert {shown(o) for o in outcomes} == {"OpenTimeout"}
    assert most == 3
    assert len(silent.connections) == 8


async def test_cancelling_a_run_ends_every_pending_call(pelorin_remote, sims):
    fleet = pelorin_remote.Fleet(sims.systems())
    assert [o.ok for o in await fleet.query_system_info()] == [True] * len(sims)
    for gateway in sims:
        gateway.go_silent()
    task = asyncio.ensure_future(fleet.query_system_info())
    assert await wait_for_requests(sims, 2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 2)
    for gateway in sims:
        gateway.resume()
    # Each connection goes on: the cancelled calls were abandoned, not left
    # in its queue, where the next call (one at a time) would wait behind them.
    outcomes = await asyncio.wait_for(fleet.query_system_info(), 10)
    assert [o.ok for o in outcomes] == [True] * len(sims)
    assert [len(gateway.requests) for gateway in sims] == [3] * len(sims)
    await fleet.close()


async def wait_for_requests(sims: Any, count: int) -> bool:
    for _ in range(500):
        if all(len(gateway.requests) >= count for gateway in sims):
            return True
        await asyncio.sleep(0.01)
    return False


# -- retries


async def failure(work: Any) -> Exception:
    try:
        await work
    except Exception as error:
        return error
    raise AssertionError("it did not fail")


async def errors_of_each_kind(pelorin_remote) -> dict[str, Exception]:
    """One error of each kind, each from a real failure."""
    def respond(request, connection):
        if "BasicSystemInfo" in request["document"]:
            return gateway_error(request, "unauthorized: Signature has expired")
        if "PlaySequence" in request["document"]:
            return None
        return Close(1001, "restart")

    errors: dict[str, Exception] = {}
    errors["refused"] = await failure(pelorin_remote.connect(refused_url(), "t"))
    errors["invalid URL"] = await failure(pelorin_remote.connect("ws://127.0.0.1:99999/", "t"))
    with Gateway(handshake=401) as refusing, Gateway(handshake=503) as unavailable, \
            Gateway(handshake="never") as silent, Gateway(respond) as gateway:
        errors["HTTP 401"] = await failure(pelorin_remote.connect(refusing.url, "t"))
        errors["HTTP 503"] = await failure(pelorin_remote.connect(unavailable.url, "t"))
        errors["open timeout"] = await failure(pelorin_remote.connect(silent.url, "t", open_timeout=0.2))
        async with pelorin_remote.connect(gateway.url, "t") as connection:
            errors["gateway error"] = await failure(connection.query_system_info())
            errors["call timeout"] = await failure(connection.play_sequence("projects/x", timeout=0.1))
            errors["closed, sent"] = await failure(connection.start_script("scripts/x"))
            errors["closed, not sent"] = await failure(connection.start_script("scripts/x"))
    return errors


async def test_a_retry_only_where_the_error_says_it_may_help(pelorin_remote):
    from pelorin_remote._fleet import retry_may_help

    errors = await errors_of_each_kind(pelorin_remote)
    assert (errors["closed, sent"].sent, errors["closed, not sent"].sent) == (True, False)
    assert {kind for kind, error in errors.items() if retry_may_help(error)} == {
        "refused", "HTTP 503", "open timeout", "closed, not sent"}


async def test_retries_are_bounded_and_counted(pelorin_remote):
    def respond(request, connection):
        return Close(1001, "restart")

    with Gateway(respond) as closing:
        systems = [system(pelorin_remote, "refused", refused_url()), system(pelorin_remote, "closing", closing.url),
                   system(pelorin_remote, "invalid", "ws://127.0.0.1:99999/")]
        for retries in (0, 1, 3):
            outcomes = await pelorin_remote.Fleet(systems, retries=retries, retry_wait=0).query_system_info()
            assert [(shown(o), o.attempts) for o in outcomes] == [
                ("ConnectError", retries + 1), ("ConnectionClosed", 1), ("InvalidURL", 1)]


# -- the systems a run takes


def named(pelorin_remote, *entries: tuple[str, tuple[str, ...]]) -> Any:
    return pelorin_remote.Fleet(
        pelorin_remote.System(name, f"ws://127.0.0.1:1/{name}", "token", frozenset(tags)) for name, tags in entries)


@pytest.mark.parametrize("names, tags, chosen", [
    (None, None, ["a", "b", "c", "d"]),
    (["c", "a"], None, ["a", "c"]),
    (None, ["north"], ["a", "b"]),
    (None, ["north", "stage"], ["b"]),
    (["a", "c"], ["north"], ["a"]),
    (None, ["nowhere"], []),
])
def test_select_takes_any_name_and_all_tags_in_the_fleets_order(pelorin_remote, names, tags, chosen):
    fleet = named(pelorin_remote, ("a", ("north",)), ("b", ("north", "stage")), ("c", ("south",)), ("d", ()))
    assert [s.name for s in fleet.select(names=names, tags=tags).systems] == chosen


def test_select_refuses_a_name_the_fleet_does_not_have(pelorin_remote):
    fleet = named(pelorin_remote, ("a", ()))
    with pytest.raises(ValueError, match="no system named 'b'"):
        fleet.select(names=["a", "b"])
    with pytest.raises(TypeError):
        fleet.select(names="a")


def test_shards_cover_the_fleet_once_whatever_its_order_and_growth(pelorin_remote):
    names = [f"stage-{i}" for i in range(300)]
    fleet = named(pelorin_remote, *((name, ()) for name in names))
    shares = [[s.name for s in fleet.shard(i, 4).systems] for i in range(1, 5)]
    assert sorted(sum(shares, [])) == sorted(names)
    assert all(50 < len(share) < 100 for share in shares)
    # Another order, and more systems: each system stays in its share.
    shuffled = names + [f"new-{i}" for i in range(50)]
    random.Random(7).shuffle(shuffled)
    grown = named(pelorin_remote, *((name, ()) for name in shuffled))
    for i, share in enumerate(shares, 1):
        assert set(share) <= {s.name for s in grown.shard(i, 4).systems}
    for index, count in [(0, 4), (5, 4), (1, 0)]:
        with pytest.raises(ValueError):
            fleet.shard(index, count)


def test_a_fleet_refuses_two_systems_of_one_name(pelorin_remote):
    with pytest.raises(ValueError, match="two systems are named 'a'"):
        named(pelorin_remote, ("a", ()), ("b", ()), ("a", ()))


# -- progress, and the blocking fleet


async def test_progress_counts_every_system_in_and_out(pelorin_remote, sims):
    sims[2].reject_tokens()
    seen: list[Any] = []
    async with pelorin_remote.Fleet(sims.systems()) as fleet:
        await fleet.query_system_info(progress=seen.append)
    total = len(sims)
    assert [(p.total, p.done, p.failed, p.in_flight) for p in seen[-1:]] == [(total, total, 1, 0)]
    assert len(seen) == 2 * total  # each system's start and end
    assert [p.done for p in seen] == sorted(p.done for p in seen)
    assert max(p.in_flight for p in seen) <= total and all(p.in_flight >= 0 for p in seen)


def test_the_blocking_fleet_keeps_its_connections_between_calls(pelorin_remote, sims):
    from pelorin_remote import sync

    with sync.Fleet(sims.systems()) as fleet:
        infos = fleet.query_system_info()
        started = fleet.select(names=["sim-0003"]).start_script("scripts/lights", timeout=5)
    assert [o.result.serial for o in infos] == [f"SIM-{i:04d}" for i in range(1, len(sims) + 1)]
    assert [(o.name, o.result.status) for o in started] == [("sim-0003", "RUNNING")]
    assert [len(gateway.requests) for gateway in sims] == [1, 1, 2, 1, 1, 1, 1, 1]
    with pytest.raises(RuntimeError, match="closed"):
        fleet.query_system_info()
