"""A simulated Pelorin gateway, for testing code that uses pelorin_remote.

It speaks the gateway side of the wire protocol: one WebSocket per client,
JSON text messages, each "graphql" request answered by one
"graphql_response" message with the same request_id. Every request's JWT is
checked (HS256) before anything else is looked at; the GraphQL document is
then really parsed, validated and executed by graphql-core against a small
schema of a simulated system:

    system { serial version name }
    manuallyTriggerScript(input: {action: START|STOP, path}) { script { path status } }
    playSequence(input: {projectPath}) { id projectPath }

In a test: SimulatedGateway, which runs in a thread of its own, records what
it receives and fails on demand; SimulatedFleet, many of them (one per
simulated system, each with its own URL, token and faults) on one thread; or the pytest fixture pelorin_gateway
(pelorin_remote.testing.pytest_plugin, loaded by pytest once the package is
installed). As a process: python -m pelorin_remote.testing --help.

It needs websockets, graphql-core and PyJWT, which the package's extra
`testing` installs (pip install 'pelorin-remote[testing]'). They are
imported when one of this module's names is first used, not with the
module: without them it still imports, and each of its names raises
ImportError saying what to install.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

__all__ = ["SimulatedGateway", "SimulatedFleet", "SimulatedEndpoint", "ReceivedRequest"]

if TYPE_CHECKING:
    from ._endpoint import SimulatedEndpoint
    from ._fleet import SimulatedFleet
    from ._gateway import SimulatedGateway
    from ._records import ReceivedRequest
else:
    def __getattr__(name: str) -> Any:
        if name not in __all__:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from ._requirements import missing_requirements, requirements_error

        missing = missing_requirements()
        if missing:
            raise requirements_error(missing)
        from ._endpoint import SimulatedEndpoint
        from ._fleet import SimulatedFleet
        from ._gateway import SimulatedGateway
        from ._records import ReceivedRequest

        globals().update(SimulatedGateway=SimulatedGateway, SimulatedFleet=SimulatedFleet,
                         SimulatedEndpoint=SimulatedEndpoint, ReceivedRequest=ReceivedRequest)
        return globals()[name]
