"""A logging handler that keeps every record it is given, for tests that
look at what the "pelorin_remote" logger received."""

from __future__ import annotations

import logging


class Collected(logging.Handler):
    def __init__(self) -> None:
        super().__init__(level=1)
        self.records: list = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)
