"""The simulated gateway (python -m pelorin_remote.testing) run as a process for a test."""

from __future__ import annotations

import os
import secrets
import signal
import subprocess
import sys
import time
from pathlib import Path
from types import TracebackType
from typing import Any

import jwt
import pytest

ROOT = Path(__file__).resolve().parents[2]
MODULE_DIR = Path(os.environ.get("PELORIN_BUILD_DIR", ROOT / "build")).resolve() / "python"
SECRET = secrets.token_hex(32)
AUDIENCE = "pelorin-gateway"


def token(secret: str = SECRET, algorithm: str = "HS256", **claims: Any) -> str:
    """A token the gateway accepts, unless the arguments spoil it; a claim given as None is left out."""
    claims.setdefault("exp", int(time.time()) + 300)
    claims.setdefault("aud", AUDIENCE)
    return jwt.encode({k: v for k, v in claims.items() if v is not None}, secret, algorithm=algorithm)


class GatewayProcess:
    """Starts the gateway on a free loopback port, signing secret SECRET, audience AUDIENCE."""

    def __init__(self, tmp: Path, *args: str) -> None:
        if not list(MODULE_DIR.glob("pelorin_remote/_native*.so")):
            pytest.skip(f"pelorin_remote is not built in {MODULE_DIR}")
        self.log_path = tmp / "gateway.log"
        self._log = self.log_path.open("w")
        env = {**os.environ, "PELORIN_SIM_SECRET": SECRET, "PYTHONPATH": str(MODULE_DIR)}
        self.process = subprocess.Popen(
            [sys.executable, "-m", "pelorin_remote.testing", "--audience", AUDIENCE, *args],
            cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=self._log, text=True,
        )
        assert self.process.stdout is not None
        self.url = self.process.stdout.readline().strip()
        assert self.url.startswith(("ws://127.0.0.1:", "wss://127.0.0.1:")), self.url

    def log_lines(self, at_least: int = 0) -> list[str]:
        """The log so far, waiting briefly for lines written after an answer went out."""
        deadline = time.monotonic() + 5
        while True:
            lines = self.log_path.read_text().splitlines()
            if len(lines) >= at_least or time.monotonic() > deadline:
                return lines
            time.sleep(0.02)

    def stop(self) -> int:
        """Stops it as a user would (SIGTERM) and gives its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=10)
        self._log.close()
        return code

    def __enter__(self) -> GatewayProcess:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        code = self.stop()
        if kind is None:
            assert code == 0, f"the gateway exited with {code}"
