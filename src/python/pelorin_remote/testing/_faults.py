"""The faults a test asks the simulated gateway for.

A test sets them from its own thread while the gateway's thread reads them
for every request, so every access goes through one lock.
"""

from __future__ import annotations

import json
import threading
from collections import deque
from dataclasses import dataclass
from typing import Any, Mapping, Sequence

from ._protocol import data_answer, error_answer


@dataclass(frozen=True)
class QueuedFailure:
    """The answer a queued failure gives in place of the real one: a gateway
    error text, or else one GraphQL error."""

    gateway_error: str | None = None
    graphql_error: Mapping[str, Any] | None = None

    def answer(self, request_id: int) -> tuple[str, str]:
        """The message to send, and the outcome for the log line."""
        if self.graphql_error is None:
            text = self.gateway_error or ""
            return error_answer(request_id, text), f"failed as asked: {text}"
        response = {"data": None, "errors": [dict(self.graphql_error)]}
        message = json.dumps([self.graphql_error["message"]])
        return data_answer(request_id, response), f"failed as asked: graphql errors: {message}"


def graphql_error(message: str, path: Sequence[str | int] | None,
                  extensions: Mapping[str, Any] | None) -> dict[str, Any]:
    """A GraphQL error object as a gateway writes one (members it has not, left out)."""
    error: dict[str, Any] = {"message": message}
    if path is not None:
        error["path"] = list(path)
    if extensions is not None:
        error["extensions"] = dict(extensions)
    return error


class Faults:
    def __init__(self, latency_seconds: float = 0.0) -> None:
        self._lock = threading.Lock()
        self._queued: deque[QueuedFailure] = deque()
        self._latency_seconds = latency_seconds
        self._silent = False
        self._token_rejection: str | None = None

    def queue(self, failure: QueuedFailure, times: int) -> None:
        with self._lock:
            self._queued.extend([failure] * times)

    def next_failure(self) -> QueuedFailure | None:
        """The failure that answers the request just received, if one is queued."""
        with self._lock:
            return self._queued.popleft() if self._queued else None

    @property
    def latency_seconds(self) -> float:
        with self._lock:
            return self._latency_seconds

    @latency_seconds.setter
    def latency_seconds(self, seconds: float) -> None:
        with self._lock:
            self._latency_seconds = seconds

    @property
    def silent(self) -> bool:
        with self._lock:
            return self._silent

    @silent.setter
    def silent(self, silent: bool) -> None:
        with self._lock:
            self._silent = silent

    @property
    def token_rejection(self) -> str | None:
        """The reason every token is refused with, or None while tokens are checked."""
        with self._lock:
            return self._token_rejection

    @token_rejection.setter
    def token_rejection(self, reason: str | None) -> None:
        with self._lock:
            self._token_rejection = reason

    def clear(self) -> None:
        with self._lock:
            self._queued.clear()
            self._latency_seconds = 0.0
            self._silent = False
            self._token_rejection = None
