"""What the module sends for each operation, and ready answers for the
scripted gateway (gateway.py)."""

from __future__ import annotations

from typing import Any

from gateway import graphql_response

SYSTEM_INFO = "query BasicSystemInfo {\n    system {\n        serial\n        version\n        name\n    }\n}\n"
TRIGGER = (
    "mutation ManuallyTriggerScript($input: ScriptTriggerInput!) {\n"
    "    manuallyTriggerScript(input: $input) {\n        script {\n            status\n        }\n    }\n}\n"
)
PLAY = "mutation PlaySequence($input: PlaySequenceInput!) {\n    playSequence(input: $input) {\n        id\n    }\n}\n"

# A successful answer's data for each document.
DATA = {
    SYSTEM_INFO: {"system": {"serial": "X100", "version": "1.0", "name": "Stage"}},
    TRIGGER: {"manuallyTriggerScript": {"script": {"status": "RUNNING"}}},
    PLAY: {"playSequence": {"id": "7"}},
}


def succeed(request: dict, connection: Any = None) -> dict:
    """A `respond` that answers every request with its document's data."""
    return graphql_response(request, data=DATA[request["document"]])


def path_of(request: dict) -> str:
    """The path a request carries; "" for the system query."""
    values = request["variable_values"].get("input", {})
    return values.get("path", values.get("projectPath", ""))
