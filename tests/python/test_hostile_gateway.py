"""A gateway that misbehaves on purpose: broken and forbidden frames, resets
mid-frame, garbage, silence, a peer that stops reading, broken handshakes.
Whatever it does, no call is lost (each ends as the scenario says, none
hangs), the next call behaves as it must, and the connection's file
descriptors are released. The scenarios live in tests/reliability/, where
the reliability command runs all of them, repeated, with memory figures.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

from gateway import refused_url

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "reliability"))

from drive import exercise, fds_back_to, open_fds  # noqa: E402
from hostile_gateway import HostileGateway  # noqa: E402
from scenarios import SCENARIOS, WAITS  # noqa: E402

FAST = [s for s in SCENARIOS if s.fast]
# A scenario that shows a fault not mended yet fails within this many
# seconds per step instead of the usual limit.
KNOWN_FAULT_STEP = 0.5


def cases():
    for scenario in FAST:
        marks = [pytest.mark.xfail(reason=scenario.known_fault, strict=False)] if scenario.known_fault else []
        yield pytest.param(scenario, id=scenario.name, marks=marks)


async def start_runtime(module) -> None:
    """The runtime's own descriptors exist from the first call on: make them
    before the baseline is taken."""
    with pytest.raises(module.PelorinError):
        await module.connect(refused_url(), "t")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("scenario", cases())
async def test_hostile_gateway(pelorin_remote, scenario):
    await start_runtime(pelorin_remote)
    with HostileGateway(scenario.behaviour, **scenario.gateway_options) as gateway:
        baseline = open_fds()
        left: list = []

        async def client_let_go():
            # The gateway still holds its side of the connection.
            left.append(await fds_back_to(baseline + gateway.open_peers()))

        await exercise(pelorin_remote, scenario, gateway,
                       released_after=client_let_go if scenario.outcome == WAITS else None,
                       step=KNOWN_FAULT_STEP if scenario.known_fault else None)
        assert gateway.wait_all_closed(10), "the gateway still holds a connection"
        assert not gateway.errors
        assert left in ([], [None]), f"{left[0]} descriptors open after the object was dropped, {baseline} before"
        assert await fds_back_to(baseline) is None
