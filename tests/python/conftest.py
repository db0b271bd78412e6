"""Shared fixtures: the extension module from the build tree, the bridge's
test-only extension, a scripted loopback gateway (tests/python/gateway.py),
and the package's own pytest plugin (the simulated gateway as the fixture
pelorin_gateway), from the build tree too.

tools/test.sh sets PELORIN_BUILD_DIR; the module is imported from its
python/ directory, the test-only extension from python_tests/.

`async def` tests run on a new event loop of their own: asyncio's, or
uvloop's for tests that take the `loop_kind` fixture (they run under both).
"""

from __future__ import annotations

import asyncio
import importlib
import inspect
import os
import sys
import time
from pathlib import Path
from typing import Iterator

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("PELORIN_BUILD_DIR", ROOT / "build")).resolve()
MODULE_DIR = BUILD_DIR / "python"
PROBE_DIR = BUILD_DIR / "python_tests"

sys.path.insert(0, str(Path(__file__).resolve().parent))

from gateway import Gateway  # noqa: E402

# The plugin is imported from the package it belongs to, so the build's copy
# must come first on the path; without a build, the tests that need it skip.
if list(MODULE_DIR.glob("pelorin_remote/_native*.so")):
    sys.path.insert(0, str(MODULE_DIR))
    pytest_plugins = ["pelorin_remote.testing.pytest_plugin"]


def _import_from(directory: Path, name: str):
    if not directory.is_dir():
        pytest.skip(f"{name} is not built in {directory}")
    if str(directory) not in sys.path:
        sys.path.insert(0, str(directory))
    return importlib.import_module(name)


@pytest.fixture(scope="session")
def pelorin_remote():
    """The extension module, imported once per test session (it can be
    initialised only once per process)."""
    return _import_from(MODULE_DIR, "pelorin_remote")


@pytest.fixture(scope="session")
def probe():
    """pelorin_bridge_probe: the bridge driven by operations of its own."""
    return _import_from(PROBE_DIR, "pelorin_bridge_probe")


@pytest.fixture
def gateway() -> Iterator[Gateway]:
    """A gateway on loopback that accepts connections and answers nothing
    until the test sets `gateway.respond`."""
    with Gateway() as server:
        yield server
        assert not server.errors, f"the gateway's respond() failed: {server.errors!r}"


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """Certificates made with the openssl command for this session: a CA, the
    server certificates it signs, a self-signed one (tests/python/certificates.py)."""
    from certificates import make_certificates

    return make_certificates(tmp_path_factory.mktemp("certificates"))


@pytest.fixture
def module_env() -> dict:
    """Environment for subprocesses that import the module."""
    path = os.pathsep.join([str(MODULE_DIR), str(Path(__file__).resolve().parent)])
    env = dict(os.environ)
    env["PYTHONPATH"] = path + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return env


def wait_until(condition, timeout: float = 5.0) -> bool:
    """Polls `condition` (from a thread that may block) until it holds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def new_loop(kind: str) -> asyncio.AbstractEventLoop:
    if kind == "uvloop":
        import uvloop

        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def run_on_new_loop(coroutine, kind: str = "asyncio"):
    loop = new_loop(kind)
    try:
        return loop.run_until_complete(coroutine)
    finally:
        try:
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            loop.close()


@pytest.fixture(params=["asyncio", "uvloop"])
def loop_kind(request) -> str:
    """Runs the (async) test under asyncio's loop and under uvloop."""
    return request.param


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    if not inspect.iscoroutinefunction(pyfuncitem.obj):
        return None
    arguments = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    run_on_new_loop(pyfuncitem.obj(**arguments), pyfuncitem.funcargs.get("loop_kind", "asyncio"))
    return True
