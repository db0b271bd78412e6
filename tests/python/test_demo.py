"""examples/demo.py, the program that tools/demo.sh runs, against the simulated gateway."""

from __future__ import annotations

import os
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
        "bad token:      PelorinError: unauthorized: Signature verification failed",
        'unknown script: PelorinError: GraphQL errors: [Error { message: "unknown script \\"scripts/missing\\"", '
        'locations: Some([Location { line: 2, column: 5 }]), path: Some([Key("manuallyTriggerScript")]), '
        "extensions: None }]",
    ]:
        assert expected in lines
    # The four plays in parallel reach the gateway in any order.
    [parallel] = [line for line in lines if line.startswith("4 connections played 'projects/show' as sequences ")]
    assert sorted(parallel.split("sequences ")[1].split(", ")) == ["2", "3", "4", "5"]
    assert any(line.startswith("nobody there:   PelorinError: Communication error: IO error: ") for line in lines)
    assert len(requests) == 11
