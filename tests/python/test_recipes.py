"""The recipes of examples/ run as a user runs them, as processes, against the
simulated gateway: each does what its page says, and fails where it should."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
LIGHTS = {"scripts/lights": "LOADED"}


def start(recipe: str, env: dict, *arguments: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, str(EXAMPLES / recipe), *arguments], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def run(recipe: str, env: dict, *arguments: str, timeout: float = 30) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(EXAMPLES / recipe), *arguments], env=env, text=True,
                          capture_output=True, timeout=timeout)


def read_line(process: subprocess.Popen) -> str:
    line = process.stdout.readline()
    assert line, f"the recipe ended early: {process.wait(5)}, {process.stderr.read()}"
    return line


def test_the_service_goes_on_across_a_gateway_restart(pelorin_remote, module_env) -> None:
    from pelorin_remote.testing import SimulatedGateway

    secret = "s" * 32
    first = SimulatedGateway(secret=secret, name="Hall").start()
    port = int(first.url.rsplit(":", 1)[1])
    env = dict(module_env, PELORIN_URL=first.url, PELORIN_TOKEN=first.token())
    service = start("reconnecting_service.py", env, "--interval", "0.05", "--calls", "6")
    try:
        assert read_line(service) == "1: Hall is up (version 1.0.0)\n"
        first.stop()  # the restart: nothing listens for a moment
        time.sleep(0.5)
        with SimulatedGateway(secret=secret, name="Hall", port=port) as second:
            output, errors = service.communicate(timeout=30)
            assert service.returncode == 0, errors
            assert second.requests, "the service did not come back to the restarted gateway"
    finally:
        if service.poll() is None:
            service.kill()
            service.wait()
    assert "connecting again" in output
    assert output.rstrip().endswith("6: Hall is up (version 1.0.0)")
    assert "reconnected to" in errors


@pytest.mark.pelorin_gateway(scripts=LIGHTS)
def test_the_token_is_rotated_before_it_expires(pelorin_gateway, module_env, tmp_path) -> None:
    # The first token expires 3 s from now, within the margin at once; the
    # renewed one is in the file shortly after. Calls made past the first
    # token's expiry succeed only if the connection carries the new one.
    first = pelorin_gateway.token(exp=int(time.time()) + 3)
    token_file = tmp_path / "token.jwt"
    token_file.write_text(first)
    env = dict(module_env, PELORIN_URL=pelorin_gateway.url, PELORIN_TOKEN_FILE=str(token_file))
    program = start("rotating_token.py", env, "--interval", "0.25", "--calls", "20", "--margin", "2.5")
    try:
        assert read_line(program) == "1: scripts/lights is RUNNING\n"
        renewed = pelorin_gateway.token(exp=int(time.time()) + 3600)
        token_file.write_text(renewed + "\n")
        output, errors = program.communicate(timeout=30)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert program.returncode == 0, errors
    assert "token renewed" in output
    assert output.rstrip().endswith("20: scripts/lights is RUNNING")
    tokens = [request.token for request in pelorin_gateway.requests]
    assert tokens[0] == first and tokens[-1] == renewed


@pytest.mark.pelorin_gateway(scripts=LIGHTS)
def test_the_blocking_script_stops_on_ctrl_c(pelorin_gateway, module_env) -> None:
    env = dict(module_env, PELORIN_URL=pelorin_gateway.url, PELORIN_TOKEN=pelorin_gateway.token())
    script = start("blocking_script.py", env)
    try:
        assert read_line(script) == "scripts/lights is RUNNING\n"
        assert read_line(script) == "Pelorin Simulator: up, version 1.0.0\n"
        pelorin_gateway.go_silent()  # the next call waits: Ctrl-C must end it all the same
        time.sleep(1.5)
        began = time.monotonic()
        script.send_signal(signal.SIGINT)
        output, errors = script.communicate(timeout=10)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
    assert time.monotonic() - began < 3.5
    assert (script.returncode, output) == (130, "interrupted: connection closed\n"), errors


def test_the_automation_suite_passes_and_catches_faults(pelorin_remote, module_env) -> None:
    suite = [sys.executable, "-m", "pytest", "-q", "-p", "pelorin_remote.testing.pytest_plugin",
             "-p", "no:cacheprovider", "--rootdir", str(EXAMPLES), str(EXAMPLES / "test_lights_automation.py")]
    passed = subprocess.run(suite, env=module_env, text=True, capture_output=True, timeout=60, cwd=EXAMPLES)
    assert passed.returncode == 0, passed.stdout + passed.stderr
    assert "6 passed" in passed.stdout


@pytest.mark.parametrize("ca, returncode, shown", [
    ("ca", 0, "connected over TLS to Pelorin Simulator (serial SIM-0001)"),
    ("other_ca", 1, "certificate verify failed"),
], ids=["its-ca", "another-ca"])
def test_the_private_ca_recipe_trusts_only_its_ca(pelorin_remote, module_env, certs, ca, returncode, shown) -> None:
    from pelorin_remote.testing import SimulatedGateway

    with SimulatedGateway(tls=certs.server_context(certs.trusted)) as gateway:
        assert gateway.url.startswith("wss://")
        env = dict(module_env, PELORIN_URL=gateway.url, PELORIN_TOKEN=gateway.token(), PELORIN_CA=str(getattr(certs, ca)))
        done = run("private_ca.py", env)
        assert done.returncode == returncode, done.stderr
        assert shown in done.stdout + done.stderr
        assert bool(gateway.requests) == (returncode == 0)
