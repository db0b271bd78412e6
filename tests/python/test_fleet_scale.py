"""A fleet of a thousand simulated systems in one test: the testing kit
serves them all from one thread and one event loop, each its own gateway
(URL, token, faults), and Fleet runs an operation on all of them."""

from __future__ import annotations

import asyncio
import resource
import threading

import pytest

SYSTEMS = 1000


@pytest.fixture(scope="module", autouse=True)
def enough_files() -> None:
    # Three sockets a system: the listener, and both ends of its connection.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 3 * SYSTEMS + 256
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            pytest.skip(f"needs {wanted} open files, the limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


async def test_a_thousand_systems_on_one_thread(pelorin_remote):
    from pelorin_remote.testing import SimulatedFleet

    threads = threading.active_count()
    with SimulatedFleet(SYSTEMS) as sims:
        assert threading.active_count() == threads + 1
        assert len({gateway.url for gateway in sims}) == SYSTEMS
        sims[10].fail_next("unavailable: the system is busy")
        sims[500].reject_tokens()
        sims[999].fail_next_graphql("no such system")
        seen = []
        async with pelorin_remote.Fleet(sims.systems()) as fleet:
            outcomes = await fleet.query_system_info(concurrency=256, timeout=30,
                                                     progress=lambda p: seen.append(threading.active_count()))
            assert threading.active_count() <= threads + 3  # the gateways' thread, the module's logging one
        assert max(seen) <= threads + 3
    failed = {o.name: type(o.error).__name__ for o in outcomes if not o.ok}
    assert failed == {"sim-0011": "GatewayError", "sim-0501": "GatewayError", "sim-1000": "GraphQLError"}
    assert [o.result.serial for o in outcomes if o.ok] == [
        f"SIM-{i:04d}" for i in range(1, SYSTEMS + 1) if i not in (11, 501, 1000)]
    assert threading.active_count() <= threads + 1


async def test_each_system_has_its_own_token(pelorin_remote):
    from pelorin_remote.testing import SimulatedFleet

    with SimulatedFleet(2) as sims:
        async with pelorin_remote.connect(sims[1].url, sims[0].token()) as system:
            with pytest.raises(pelorin_remote.GatewayError, match="unauthorized: Signature verification failed"):
                await asyncio.wait_for(system.query_system_info(), 10)
        assert sims.names == ["sim-0001", "sim-0002"]
        assert [s.name for s in sims.systems()] == sims.names
