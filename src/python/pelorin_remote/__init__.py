"""Functions and classes for interacting with a remote Pelorin system."""

import sys as _sys

# The native part can be initialised once per process. Importing the package
# again after it was removed from sys.modules must fail as that second
# initialisation does, not quietly reuse a native part that is left behind.
_sys.modules.pop(f"{__name__}._native", None)
del _sys

from ._connecting import connect  # noqa: E402  (imports the native part)
# In the order of __all__, then what a fault of the module raises (outside
# __all__), the version, and what unpickling an error or a result calls.
from ._native import (  # noqa: E402
    Pelorin,
    PelorinError,
    ConnectError,
    InvalidURL,
    OpenTimeout,
    ConnectionClosed,
    GatewayError,
    GraphQLError,
    ProtocolError,
    PelorinSystemInfo,
    Script,
    PlayingSequence,
    InternalError as InternalError,
    OperationCrashError as OperationCrashError,
    __version__ as __version__,
    _restore_error as _restore_error,
    _restore_result as _restore_result,
)
# Many systems at once: the fleet, then its inventory.
from ._fleet import Fleet, Outcome, Progress, DeadlinePassed  # noqa: E402
from ._inventory import System, InventoryError  # noqa: E402

__all__ = [
    "connect",
    "Pelorin",
    "PelorinError",
    "ConnectError",
    "InvalidURL",
    "OpenTimeout",
    "ConnectionClosed",
    "GatewayError",
    "GraphQLError",
    "ProtocolError",
    "PelorinSystemInfo",
    "Script",
    "PlayingSequence",
    "Fleet",
    "Outcome",
    "Progress",
    "DeadlinePassed",
    "System",
    "InventoryError",
]
