"""The pytest plugin of pelorin_remote: the fixture pelorin_gateway.

Installed with the package, pytest loads it by itself (entry point
"pelorin_remote") in every run of every project that installed it; a
checkout gives it with -p pelorin_remote.testing.pytest_plugin or
pytest_plugins = ["pelorin_remote.testing.pytest_plugin"] in a conftest.py.

    @pytest.mark.pelorin_gateway(scripts={"scripts/lights": "LOADED"})
    def test_lights(pelorin_gateway):
        ...  # pelorin_gateway.url, pelorin_gateway.token(), its faults

It lives outside the package, whose import loads the native module: the
package and the gateway's packages are imported when a test asks for the
fixture, not when pytest loads the plugin. Without them pytest runs as
before, and only the tests that use the fixture fail, saying what to
install.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterator

import pytest

if TYPE_CHECKING:
    from pelorin_remote.testing import SimulatedGateway

MARKER = "pelorin_gateway"


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        f"{MARKER}(**options): keyword arguments of the SimulatedGateway that the fixture pelorin_gateway starts",
    )


@pytest.fixture
def pelorin_gateway(request: pytest.FixtureRequest) -> Iterator[SimulatedGateway]:
    """A started pelorin_remote.testing.SimulatedGateway, stopped after the test.

    Its options come from the test's marker pelorin_gateway, if any, e.g.
    @pytest.mark.pelorin_gateway(scripts={"scripts/lights": "LOADED"}, projects=["projects/show"]).
    """
    from pelorin_remote.testing import SimulatedGateway

    marker = request.node.get_closest_marker(MARKER)
    with SimulatedGateway(**(marker.kwargs if marker else {})) as gateway:
        yield gateway
