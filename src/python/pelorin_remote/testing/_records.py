"""What the simulated gateway received, kept for the test to look at."""

from __future__ import annotations

import threading
from dataclasses import dataclass, field, fields
from typing import Any

from ._execution import operation_name
from ._protocol import Request


@dataclass(frozen=True)
class ReceivedRequest:
    """One request as the gateway received it.

    request_id: its id; operation: the name of the GraphQL operation in the
    document (None when it has no name or does not parse); document: the
    GraphQL text; variables: its variable values ({} when none); token: the
    auth_token it carried (None when it carried no string), which the
    repr hides.
    """

    request_id: int
    operation: str | None
    document: str | None
    variables: dict[str, Any] = field(default_factory=dict)
    token: str | None = None

    def __repr__(self) -> str:
        # A failing assertion prints the requests: their token stays out of
        # it, while the attribute keeps it for a test to compare.
        shown = [f"{f.name}={getattr(self, f.name)!r}" for f in fields(self) if f.name != "token"]
        shown.append("token=None" if self.token is None else "token=<redacted>")
        return f"{type(self).__name__}({', '.join(shown)})"

    @classmethod
    def of(cls, request: Request) -> ReceivedRequest:
        members = request.members
        document = members.get("document")
        document = document if isinstance(document, str) else None
        variables = members.get("variable_values")
        token = request.auth_token
        return cls(
            request_id=request.request_id,
            operation=operation_name(document) if document is not None else None,
            document=document,
            variables=dict(variables) if isinstance(variables, dict) else {},
            token=token if isinstance(token, str) else None,
        )


class RequestLog:
    """The requests in the order they arrived, shared between the gateway's thread and the test's."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._requests: list[ReceivedRequest] = []

    def append(self, request: ReceivedRequest) -> None:
        with self._lock:
            self._requests.append(request)

    def snapshot(self) -> list[ReceivedRequest]:
        with self._lock:
            return list(self._requests)

    def clear(self) -> None:
        with self._lock:
            self._requests.clear()
