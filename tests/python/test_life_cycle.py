"""The process around the module while operations run: interpreter exit,
fork (multiprocessing's fork start method) with the runtime busy, and event
loops closed or stopped. Short runs of tests/reliability/life_cycle.py,
which tools/reliability.sh repeats many times."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

from conftest import MODULE_DIR

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "reliability"))

import life_cycle  # noqa: E402


@pytest.fixture(autouse=True)
def built(pelorin_remote):
    """The scripts import the module from the build tree."""


@pytest.mark.timeout(120)
def test_exit_with_operations_in_flight():
    # One run of each way to exit: loop left open, sys.exit() inside the
    # running loop, calls on another thread's running loop.
    figures = life_cycle.exits_with_calls_in_flight(str(MODULE_DIR), runs=3)
    assert figures["problems"] == []
    assert figures["runs"] == 3


@pytest.mark.timeout(120)
def test_forked_children_connect_and_call():
    figures = life_cycle.forks(str(MODULE_DIR), children=2)
    assert (figures["hung"], figures["failed"], figures["status"]) == (0, 0, 0), figures["stderr"]


def test_loop_closed_while_operations_run():
    # The deliveries' RuntimeError is printed; nothing else happens and the
    # futures stay pending.
    figures = life_cycle.closed_loop(str(MODULE_DIR))
    assert (figures["status"], figures["stdout"], figures["other stderr"]) == (0, "pending: 2", "")
    assert figures["reports"] >= 1


def test_loop_stopped_while_operations_run():
    figures = life_cycle.stopped_loop(str(MODULE_DIR))
    assert figures == {
        "status": 0,
        "stdout": "done while stopped: 0\nresults: ['PelorinSystemInfo', 'Script', 'PlayingSequence']",
        "stderr": "",
    }
