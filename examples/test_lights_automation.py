"""A pytest suite for one's own automation, with the simulated gateway and its faults.

The code under test, `lights_on`, is what an application would have: it
starts a script. The tests run it against the fixture pelorin_gateway (the
package's pytest plugin, loaded by itself once the package is installed;
from a checkout: -p pelorin_remote.testing.pytest_plugin).

    python3 -m pytest examples/test_lights_automation.py
"""

from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING, Callable

import pytest

import pelorin_remote

if TYPE_CHECKING:
    from pelorin_remote.testing import SimulatedGateway


async def lights_on(url: str, token: str, timeout: float = 5.0) -> str | None:
    """The code under test: the status of scripts/lights once started."""
    async with pelorin_remote.connect(url, token) as system:
        return (await system.start_script("scripts/lights", timeout=timeout)).status


@pytest.mark.pelorin_gateway(scripts={"scripts/lights": "LOADED"})
def test_starts_the_script(pelorin_gateway: SimulatedGateway) -> None:
    assert asyncio.run(lights_on(pelorin_gateway.url, pelorin_gateway.token())) == "RUNNING"
    assert [request.operation for request in pelorin_gateway.requests] == ["ManuallyTriggerScript"]
    assert pelorin_gateway.scripts["scripts/lights"] == "RUNNING"


@pytest.mark.pelorin_gateway(scripts={"scripts/lights": "LOADED"})
@pytest.mark.parametrize(
    "fault, expected",
    [
        (lambda gateway: gateway.fail_next("unavailable: the system is busy"), pelorin_remote.GatewayError),
        (lambda gateway: gateway.fail_next_graphql("unknown script"), pelorin_remote.GraphQLError),
        (lambda gateway: gateway.reject_tokens(), pelorin_remote.GatewayError),
        (lambda gateway: gateway.set_latency(2.0), TimeoutError),
    ],
    ids=["gateway-busy", "graphql-error", "expired-token", "slow-answer"],
)
def test_reports_each_failure(pelorin_gateway: SimulatedGateway, fault: Callable[[SimulatedGateway], object],
                               expected: type[Exception]) -> None:
    fault(pelorin_gateway)
    with pytest.raises(expected):
        asyncio.run(lights_on(pelorin_gateway.url, pelorin_gateway.token(), timeout=0.5))


@pytest.mark.pelorin_gateway(scripts={"scripts/lights": "LOADED"})
def test_an_expired_token_is_refused(pelorin_gateway: SimulatedGateway) -> None:
    import time

    with pytest.raises(pelorin_remote.GatewayError, match="Signature has expired"):
        asyncio.run(lights_on(pelorin_gateway.url, pelorin_gateway.token(exp=int(time.time()) - 60)))
    assert pelorin_gateway.scripts["scripts/lights"] == "LOADED"
