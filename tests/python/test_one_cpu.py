"""A process that may use one CPU gets a runtime of one thread, which runs
connections and calls without strands. The suites of calls, their order,
cancellation, connection life and the blocking API run again in such a process."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD_DIR

HERE = Path(__file__).resolve().parent
# Forking a busy process is the main run's business (and not safe under
# the address sanitizer, which runs this file too).
LEFT_OUT = "not test_forked_child_uses_the_bridge_while_the_parent_is_busy"
SUITES = ["test_operation_order.py", "test_connection_life.py", "test_operations.py", "test_bridge.py", "test_sync.py"]


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
@pytest.mark.timeout(600)  # the suites' own time, slower under the sanitizers
def test_the_call_suites_pass_on_one_cpu():
    cpu = min(os.sched_getaffinity(0))
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", LEFT_OUT, *(str(HERE / suite) for suite in SUITES)],
        cwd=HERE.parents[1],
        env=dict(os.environ, PELORIN_BUILD_DIR=str(BUILD_DIR)),
        capture_output=True,
        text=True,
        timeout=300,
        preexec_fn=lambda: os.sched_setaffinity(0, {cpu}),
    )
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]
    assert " passed" in done.stdout
