"""examples/demo.py, the program that tools/demo.sh runs, against the simulated gateway."""

from __future__ import annotations

import ast
import os
import shlex
import signal
import subprocess
import sys
from pathlib import Path

import pytest
from sim_gateway_process import AUDIENCE, ROOT, SECRET, GatewayProcess

MODULE_DIR = Path(os.environ.get("PELORIN_BUILD_DIR", ROOT / "build")).resolve() / "python"


def test_demo_tours_the_simulated_system(tmp_path: Path) -> None:
    if not list(MODULE_DIR.glob("pelorin_remote/_native*.so")):
        pytest.skip(f"pelorin_remote is not built in {MODULE_DIR}")
    with GatewayProcess(tmp_path, "--script", "scripts/lights", "--script", "scripts/fog=ERROR",
                        "--project", "projects/show", "--serial", "S-1", "--version", "9") as gateway:
        demo = subprocess.run(
            [sys.executable, "examples/demo.py", "--url", gateway.url, "--audience", AUDIENCE],
            cwd=ROOT, env={**os.environ, "PELORIN_SIM_SECRET": SECRET, "PYTHONPATH": str(MODULE_DIR)},
            capture_output=True, text=True, timeout=60,
        )
        requests = [line for line in gateway.log_lines(at_least=11) if "request_id=" in line]
    assert demo.returncode == 0, demo.stderr
    lines = demo.stdout.splitlines()
    for expected in [
        "system: serial S-1, version 9, name 'Pelorin Simulator'",
        "start_script('scripts/lights') -> status RUNNING",
        "stop_script('scripts/lights')  -> status LOADED",
        "start_script('scripts/fog')    -> status ERROR",
        "play_sequence('projects/show') -> sequence id 1",
        # Each failure by its class, its note below it.
        "bad token:      GatewayError: unauthorized: Signature verification failed",
        'unknown script: GraphQLError: GraphQL errors: [Error { message: "unknown script \\"scripts/missing\\"", '
        'locations: Some([Location { line: 2, column: 5 }]), path: Some([Key("manuallyTriggerScript")]), '
        "extensions: None }]",
        '                GraphQL error: unknown script "scripts/missing" (at manuallyTriggerScript)',
    ]:
        assert expected in lines
    # The four plays in parallel reach the gateway in any order.
    [parallel] = [line for line in lines if line.startswith("4 connections played 'projects/show' as sequences ")]
    assert sorted(parallel.split("sequences ")[1].split(", ")) == ["2", "3", "4", "5"]
    [nobody] = [i for i, line in enumerate(lines) if line.startswith("nobody there:   ConnectError: ")]
    assert lines[nobody].startswith("nobody there:   ConnectError: Communication error: IO error: ")
    assert lines[nobody + 1].startswith("                while connecting to host 127.0.0.1, port ")
    assert len(requests) == 11


def by_hand_commands() -> list[str]:
    """The commands of the demo's docstring, each an indented line."""
    doc = ast.get_docstring(ast.parse((ROOT / "examples" / "demo.py").read_text())) or ""
    return [line.strip() for line in doc.splitlines() if line.startswith("    ")]


def test_demo_runs_by_hand_as_its_docstring_says(tmp_path: Path) -> None:
    if not list(MODULE_DIR.glob("pelorin_remote/_native*.so")):
        pytest.skip(f"pelorin_remote is not built in {MODULE_DIR}")
    export, gateway_line, demo_line = by_hand_commands()
    assert export.startswith("export PELORIN_SIM_SECRET=")
    shell = subprocess.run(["bash", "-c", f'{export}\nprintf "%s" "$PELORIN_SIM_SECRET"'],
                           capture_output=True, text=True, timeout=30, check=True)
    env = {**os.environ, "PELORIN_SIM_SECRET": shell.stdout, "PYTHONPATH": str(MODULE_DIR)}
    # The gateway as written, on a free port instead of the one it names.
    gateway_args = shlex.split(gateway_line.removesuffix("&"))
    assert gateway_args[:3] == ["python3", "-m", "pelorin_remote.testing"]
    gateway_args[gateway_args.index("--port") + 1] = "0"
    log = (tmp_path / "gateway.log").open("w")
    gateway = subprocess.Popen([sys.executable, *gateway_args[1:]], cwd=ROOT, env=env, stdout=subprocess.PIPE,
                               stderr=log, text=True)
    try:
        assert gateway.stdout is not None
        url = gateway.stdout.readline().strip()
        demo_args = shlex.split(demo_line)
        assert demo_args[:2] == ["python3", "examples/demo.py"]
        demo_args[demo_args.index("--url") + 1] = url
        demo = subprocess.run([sys.executable, *demo_args[1:]], cwd=ROOT, env=env, capture_output=True, text=True,
                              timeout=60)
    finally:
        gateway.send_signal(signal.SIGTERM)
        gateway.wait(timeout=10)
        log.close()
    assert demo.returncode == 0, demo.stdout + demo.stderr
    assert "system: serial SIM-0001, version 1.0.0, name 'Pelorin Simulator'" in demo.stdout.splitlines()
