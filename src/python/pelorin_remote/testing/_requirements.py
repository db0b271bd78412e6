"""The packages the simulated gateway needs, which the `testing` extra installs.

They are optional for the package: its client part needs none of them, so
a missing one must not break anything until the gateway itself is used.
"""

from __future__ import annotations

import importlib

# The module each needs, and the requirement to name when it is missing.
# websockets.asyncio is the implementation the gateway is written for (13+).
REQUIREMENTS = {
    "websockets.asyncio.server": "websockets>=13",
    "graphql": "graphql-core>=3.2",
    "jwt": "PyJWT>=2.8",
}


def missing_requirements() -> list[str]:
    """The requirements whose modules cannot be imported, in a fixed order."""
    missing = []
    for module, requirement in REQUIREMENTS.items():
        try:
            importlib.import_module(module)
        except ImportError:
            missing.append(requirement)
    return missing


def requirements_error(missing: list[str]) -> ImportError:
    return ImportError(
        f"pelorin_remote.testing needs {', '.join(missing)}: "
        "install them with pip install 'pelorin-remote[testing]'"
    )
