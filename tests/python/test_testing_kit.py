"""pelorin_remote.testing as its users meet it: SimulatedGateway and the
fixture pelorin_gateway driven with the module itself, each fault as the
code under test sees it, what the gateway records, its life cycle, the
plugin in a pytest run of its own (the testing guide's example), and what happens
without the packages of the extra `testing`."""

from __future__ import annotations

import asyncio
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from conftest import MODULE_DIR, ROOT, wait_until
from doc_pages import page_section


def outcome_text(error: BaseException | None) -> str:
    return "ok" if error is None else f"{type(error).__name__}: {error}"


async def call_outcomes(pelorin_remote, url: str, token: str, calls: int) -> list[str]:
    """Makes `calls` calls on one connection, each query_system_info(); what each gave."""
    outcomes = []
    async with pelorin_remote.connect(url, token) as system:
        for _ in range(calls):
            try:
                await asyncio.wait_for(system.query_system_info(), 10)
                outcomes.append("ok")
            except pelorin_remote.PelorinError as error:
                outcomes.append(outcome_text(error))
    return outcomes


BUSY = "GatewayError: unavailable: the system is busy"
EXPIRED = "GatewayError: unauthorized: Signature has expired"
GRAPHQL = ('GraphQLError: GraphQL errors: [Error { message: "no such system", locations: None, '
           'path: Some([Key("system")]), extensions: Some({"code": String("GONE")}) }]')


@pytest.mark.parametrize("fault, outcomes", [
    pytest.param(lambda g: g.fail_next("unavailable: the system is busy"), [BUSY, "ok", "ok"], id="fail_next"),
    pytest.param(lambda g: g.fail_next("unavailable: the system is busy", times=2), [BUSY, BUSY, "ok"],
                 id="fail_next-twice"),
    pytest.param(lambda g: g.fail_next_graphql("no such system", path=["system"], extensions={"code": "GONE"}),
                 [GRAPHQL, "ok", "ok"], id="fail_next_graphql"),
    pytest.param(lambda g: g.reject_tokens(), [EXPIRED] * 3, id="reject_tokens"),
    pytest.param(lambda g: g.reject_tokens("Signature verification failed"),
                 ["GatewayError: unauthorized: Signature verification failed"] * 3, id="reject_tokens-reason"),
    pytest.param(lambda g: (g.reject_tokens(), g.accept_tokens()), ["ok"] * 3, id="accept_tokens"),
    pytest.param(lambda g: (g.fail_next("x", times=5), g.reject_tokens(), g.clear_faults()), ["ok"] * 3,
                 id="clear_faults"),
])
async def test_each_fault_as_the_caller_sees_it(pelorin_remote, pelorin_gateway, loop_kind, fault, outcomes):
    fault(pelorin_gateway)
    assert await call_outcomes(pelorin_remote, pelorin_gateway.url, pelorin_gateway.token(), 3) == outcomes


async def test_a_graphql_fault_carries_its_error(pelorin_remote, pelorin_gateway):
    pelorin_gateway.fail_next_graphql("no such system", path=["system", 0], extensions={"code": "GONE"})
    async with pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token()) as system:
        with pytest.raises(pelorin_remote.GraphQLError) as raised:
            await asyncio.wait_for(system.query_system_info(), 10)
    assert raised.value.errors == (
        {"message": "no such system", "locations": None, "path": ["system", 0], "extensions": {"code": "GONE"}},)


@pytest.mark.parametrize("claims, error", [
    pytest.param({"exp": int(time.time()) - 60}, EXPIRED, id="expired"),
    pytest.param({"exp": None}, 'GatewayError: unauthorized: Token is missing the "exp" claim', id="no-expiry"),
    pytest.param({"nbf": int(time.time()) + 3600},
                 "GatewayError: unauthorized: The token is not yet valid (nbf)", id="not-yet-valid"),
    pytest.param({"sub": "someone", "role": "operator"}, "ok", id="other-claims"),
])
async def test_tokens_it_refuses(pelorin_remote, pelorin_gateway, claims, error):
    assert await call_outcomes(pelorin_remote, pelorin_gateway.url, pelorin_gateway.token(**claims), 1) == [error]


async def test_a_token_of_another_gateway_is_refused(pelorin_remote, pelorin_gateway):
    from pelorin_remote.testing import SimulatedGateway

    other = SimulatedGateway()  # never started: only its secret differs
    assert other.secret != pelorin_gateway.secret
    assert await call_outcomes(pelorin_remote, pelorin_gateway.url, other.token(), 1) == [
        "GatewayError: unauthorized: Signature verification failed"]


async def test_latency_delays_every_answer(pelorin_remote, pelorin_gateway, loop_kind):
    async with pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token()) as system:
        pelorin_gateway.set_latency(0.5)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(system.query_system_info(), 0.1)
        started = time.monotonic()
        await asyncio.wait_for(system.query_system_info(), 10)
        assert time.monotonic() - started >= 0.5
        pelorin_gateway.set_latency(0)
        started = time.monotonic()
        await asyncio.wait_for(system.query_system_info(), 10)
        assert time.monotonic() - started < 0.5


async def test_a_silent_gateway_is_ended_by_the_keep_alive(pelorin_remote, pelorin_gateway, loop_kind):
    async with pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token(), ping_interval=0.3,
                                      ping_timeout=0.3) as system:
        await asyncio.wait_for(system.query_system_info(), 10)
        pelorin_gateway.go_silent()
        started = time.monotonic()
        with pytest.raises(pelorin_remote.ConnectionClosed) as raised:
            await asyncio.wait_for(system.query_system_info(), 10)
        # The request was read (and kept), the pings never answered.
        assert "keep-alive timeout" in raised.value.reason
        assert time.monotonic() - started < 5
    assert [r.request_id for r in pelorin_gateway.requests] == [0, 1]
    # Back, it answers new connections again.
    pelorin_gateway.resume()
    assert await call_outcomes(pelorin_remote, pelorin_gateway.url, pelorin_gateway.token(), 1) == ["ok"]


async def test_closing_connections_with_a_code(pelorin_remote, pelorin_gateway, loop_kind):
    async with pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token()) as system:
        pelorin_gateway.set_latency(30)
        waiting = system.query_system_info()
        assert await asyncio.to_thread(wait_until, lambda: pelorin_gateway.requests)
        await asyncio.to_thread(pelorin_gateway.close_connections, 4000, "maintenance")
        with pytest.raises(pelorin_remote.ConnectionClosed) as raised:
            await asyncio.wait_for(waiting, 10)
        assert (raised.value.code, raised.value.sent) == (4000, True)
        assert "maintenance" in raised.value.reason
        with pytest.raises(pelorin_remote.ConnectionClosed) as later:
            await asyncio.wait_for(system.query_system_info(), 10)
        assert (later.value.code, later.value.sent) == (4000, False)
    pelorin_gateway.set_latency(0)
    assert await call_outcomes(pelorin_remote, pelorin_gateway.url, pelorin_gateway.token(), 1) == ["ok"]


@pytest.mark.parametrize("code, reason, error", [
    (1005, "", "close code 1005 cannot be sent in a close frame"),
    (2999, "", "close code 2999 cannot be sent in a close frame"),
    (5000, "", "close code 5000 cannot be sent in a close frame"),
    (4000, "é" * 62, "a close reason is at most 123 bytes long"),
])
def test_close_codes_and_reasons_a_close_frame_cannot_carry(pelorin_gateway, code, reason, error):
    with pytest.raises(ValueError, match=error):
        pelorin_gateway.close_connections(code, reason)


@pytest.mark.pelorin_gateway(serial="S-9", name=None, version="7", scripts={"scripts/a": "LOADED",
                             "scripts/broken": "ERROR"}, projects=["projects/show"])
async def test_what_it_received_and_the_state_it_keeps(pelorin_remote, pelorin_gateway):
    first, second = pelorin_gateway.token(), pelorin_gateway.token(sub="second")
    async with pelorin_remote.connect(pelorin_gateway.url, first) as system:
        info = await asyncio.wait_for(system.query_system_info(), 10)
        system.set_auth_token(second)
        await asyncio.wait_for(system.start_script("scripts/a"), 10)
        await asyncio.wait_for(system.start_script("scripts/broken"), 10)
        await asyncio.wait_for(system.play_sequence("projects/show"), 10)
    assert (info.serial, info.name, info.version) == ("S-9", None, "7")
    requests = pelorin_gateway.requests
    assert [(r.request_id, r.operation, r.variables, r.token) for r in requests] == [
        (0, "BasicSystemInfo", {}, first),
        (1, "ManuallyTriggerScript", {"input": {"action": "START", "path": "scripts/a"}}, second),
        (2, "ManuallyTriggerScript", {"input": {"action": "START", "path": "scripts/broken"}}, second),
        (3, "PlaySequence", {"input": {"projectPath": "projects/show"}}, second),
    ]
    assert "manuallyTriggerScript(input: $input)" in requests[1].document
    assert pelorin_gateway.scripts == {"scripts/a": "RUNNING", "scripts/broken": "ERROR"}
    pelorin_gateway.clear_requests()
    assert pelorin_gateway.requests == []


async def test_serves_wss_with_the_given_certificate(pelorin_remote, certs):
    from pelorin_remote.testing import SimulatedGateway

    with SimulatedGateway(tls=certs.server_context(certs.trusted)) as gateway:
        assert gateway.url.startswith("wss://127.0.0.1:")
        async with pelorin_remote.connect(gateway.url, gateway.token(), verify=str(certs.ca)) as system:
            assert (await asyncio.wait_for(system.query_system_info(), 10)).serial == "SIM-0001"


def gateway_threads() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name == "pelorin-simulated-gateway"]


async def test_stop_ends_connections_and_its_thread_at_once(pelorin_remote):
    from pelorin_remote.testing import SimulatedGateway

    gateway = SimulatedGateway(latency=30)
    assert gateway.start() is gateway
    async with pelorin_remote.connect(gateway.url, gateway.token()) as system:
        waiting = system.query_system_info()  # its answer is 30 s away
        assert await asyncio.to_thread(wait_until, lambda: gateway.requests)
        gateway.go_silent()  # and nothing goes out, but the close frames when it stops
        started = time.monotonic()
        await asyncio.to_thread(gateway.stop)
        assert time.monotonic() - started < 3
        assert not gateway_threads()
        with pytest.raises(pelorin_remote.ConnectionClosed) as raised:
            await asyncio.wait_for(waiting, 10)
        assert raised.value.code == 1001
    gateway.stop()  # again: nothing to do


def test_life_cycle_misuse():
    from pelorin_remote.testing import SimulatedGateway

    gateway = SimulatedGateway()
    with pytest.raises(RuntimeError, match="not started"):
        gateway.url
    with pytest.raises(RuntimeError, match="not running"):
        gateway.close_connections()
    with gateway:
        with pytest.raises(RuntimeError, match="started already"):
            gateway.start()
        with socket.socket() as taken, pytest.raises(OSError):
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            SimulatedGateway(port=taken.getsockname()[1]).start()
    assert not gateway_threads()


@pytest.mark.parametrize("options, error", [
    ({"scripts": {"scripts/a": "PAUSED"}}, "script status must be one of LOADED, RUNNING, ERROR, not 'PAUSED'"),
    ({"secret": "short"}, "the signing secret is 5 bytes long"),
    ({"latency": -1}, "seconds must be a finite number, 0 or more"),
])
def test_options_it_refuses(options, error):
    from pelorin_remote.testing import SimulatedGateway

    with pytest.raises(ValueError, match=re.escape(error)):
        SimulatedGateway(**options)


def guide_example() -> str:
    """The example of the testing guide (docs/testing.md)."""
    section = page_section("testing.md")
    [example] = re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)
    return example


# A second test after the guide's: each test has a gateway of its own, the
# one before stopped; and one that does not use the fixture.
AFTER_THE_EXAMPLE = '''

def test_a_gateway_of_its_own(pelorin_gateway):
    import threading

    assert pelorin_gateway.requests == []
    assert [t.name for t in threading.enumerate()].count("pelorin-simulated-gateway") == 1


def test_without_the_gateway():
    pass
'''


def run_pytest(tmp_path: Path, test_file: str, *prelude: str,
               plugin: str = "pelorin_remote.testing.pytest_plugin") -> subprocess.CompletedProcess[str]:
    """pytest in a process of its own on one test file, the plugin given with -p, as
    from a project that did not install the package (an installed copy kept out); `prelude` runs first."""
    (tmp_path / "test_user.py").write_text(test_file)
    options = ["-q", "-p", "no:pelorin_remote", "-p", plugin, "-p", "no:cacheprovider"]
    script = "\n".join([*prelude, "import sys, pytest", f"sys.exit(pytest.main({[*options, 'test_user.py']!r}))"])
    return subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": str(MODULE_DIR)})


def test_the_fixture_in_a_pytest_run_of_its_own(pelorin_remote, tmp_path):
    ran = run_pytest(tmp_path, guide_example() + AFTER_THE_EXAMPLE)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert "3 passed" in ran.stdout


def test_the_guide_example_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "test_user.py").write_text(guide_example())
    env = {**os.environ, "MYPYPATH": str(ROOT / "src" / "python"), "MYPY_CACHE_DIR": str(tmp_path / "mypy-cache")}
    ran = subprocess.run([sys.executable, "-m", "mypy", "--strict", "test_user.py"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stdout + ran.stderr


def test_loading_the_plugin_imports_neither_the_module_nor_the_gateways_packages(pelorin_remote, tmp_path):
    # pytest loads it by itself, by its entry point, in every run of every
    # project that installed the package: here one whose test asks for no fixture.
    tomllib = pytest.importorskip("tomllib")
    with open(ROOT / "pyproject.toml", "rb") as file:
        entry_point = tomllib.load(file)["project"]["entry-points"]["pytest11"]["pelorin_remote"]
    test_file = """
import sys


def test_nothing_of_the_package_is_imported(request):
    assert any(m.startswith("pelorin_gateway(") for m in request.config.getini("markers"))
    assert [m for m in sys.modules if m.split(".")[0] in {"pelorin_remote", "websockets", "graphql", "jwt"}] == []
"""
    ran = run_pytest(tmp_path, test_file, plugin=entry_point)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert "1 passed" in ran.stdout

    # Given by its name in the package, it loads the package, but not the gateway's packages.
    script = ("import sys, pelorin_remote.testing.pytest_plugin\n"
              "print(sorted({m.split('.')[0] for m in sys.modules} & {'websockets', 'graphql', 'jwt'}))")
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": str(MODULE_DIR)})
    assert ran.stdout.strip() == "[]", ran.stderr


def test_a_failing_assertion_on_the_requests_shows_no_token(pelorin_remote, tmp_path):
    test_file = """
import asyncio
from pathlib import Path

import pelorin_remote


def test_no_requests(pelorin_gateway):
    async def call():
        async with pelorin_remote.connect(pelorin_gateway.url, pelorin_gateway.token()) as system:
            await system.query_system_info()

    asyncio.run(call())
    [request] = pelorin_gateway.requests
    Path("token.txt").write_text(request.token)  # readable, for a test to compare
    assert not pelorin_gateway.requests
"""
    ran = run_pytest(tmp_path, test_file)
    assert ran.returncode == 1, ran.stdout + ran.stderr
    token = (tmp_path / "token.txt").read_text()
    assert len(token) > 20
    assert "token=<redacted>" in ran.stdout and "ReceivedRequest(request_id=0" in ran.stdout, ran.stdout
    assert token not in ran.stdout + ran.stderr
    assert token.split(".")[1] not in ran.stdout + ran.stderr


MISSING_JWT = ("pelorin_remote.testing needs PyJWT>=2.8: install them with pip install "
               "'pelorin-remote[testing]'")


def test_without_the_extra_pytest_runs_and_the_fixture_says_what_to_install(pelorin_remote, tmp_path):
    ran = run_pytest(tmp_path, guide_example() + AFTER_THE_EXAMPLE, "import sys; sys.modules['jwt'] = None")
    assert ran.returncode == 1, ran.stdout + ran.stderr
    assert "1 passed, 2 errors" in ran.stdout
    assert f"ImportError: {MISSING_JWT}" in ran.stdout


@pytest.mark.parametrize("script, expected", [
    pytest.param("import pelorin_remote.testing\nfrom pelorin_remote.testing import SimulatedGateway",
                 f"ImportError: {MISSING_JWT}", id="import"),
    pytest.param("import runpy\nrunpy.run_module('pelorin_remote.testing', run_name='__main__')",
                 f"python -m pelorin_remote.testing: {MISSING_JWT}", id="command"),
])
def test_without_the_extra_the_gateway_says_what_to_install(module_env, script, expected):
    ran = subprocess.run([sys.executable, "-c", f"import sys; sys.modules['jwt'] = None\n{script}"],
                         env=module_env, capture_output=True, text=True, timeout=60)
    assert ran.returncode == 1
    assert ran.stderr.strip().splitlines()[-1] == expected


def test_the_package_does_not_import_the_gateway(module_env):
    script = ("import sys, pelorin_remote\n"
              "print(sorted({m.split('.')[0] for m in sys.modules} & {'websockets', 'graphql', 'jwt'}),"
              " 'pelorin_remote.testing' in sys.modules)")
    ran = subprocess.run([sys.executable, "-c", script], env=module_env, capture_output=True, text=True, timeout=60)
    assert ran.stdout.strip() == "[] False", ran.stderr
