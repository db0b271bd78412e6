"""What mypy --strict says of connect() and of the Pelorin it gives, on each
Python version from 3.9 to 3.13 that the installed mypy can target: the
types revealed and the errors drawn must be those that
typing_cases/connect.py marks, line by line, and no others."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from importlib.metadata import version as installed_version
from pathlib import Path

import pytest

from conftest import ROOT

pytest.importorskip("mypy")

CASES = Path(__file__).resolve().parent / "typing_cases" / "connect.py"
MARK = re.compile(r"#\s*(error|reveal):\s*(.+?)\s*$")
# mypy's lines: "path:line: error: text  [code]" and
# "path:line: note: Revealed type is "type"".
ERROR = re.compile(r"^.+?:(\d+): error: .*\[([\w-]+)\]$")
REVEALED = re.compile(r'^.+?:(\d+): note: Revealed type is "(.+)"$')


def marked() -> set[tuple[int, str, str]]:
    lines = CASES.read_text(encoding="utf-8").splitlines()
    return {(number, *match.groups()) for number, line in enumerate(lines, 1) if (match := MARK.search(line))}


def said(output: str) -> set[tuple[int, str, str]]:
    found = set()
    for line in output.splitlines():
        if match := ERROR.match(line):
            found.add((int(match[1]), "error", match[2]))
        elif match := REVEALED.match(line):
            found.add((int(match[1]), "reveal", match[2]))
    return found


@pytest.fixture(scope="module")
def cache_dir(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("mypy-cache")


@pytest.mark.parametrize("version", ["3.9", "3.10", "3.11", "3.12", "3.13"])
def test_mypy_types_connect_and_its_pelorin(version, cache_dir):
    ran = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--hide-error-context",
         "--python-version", version, "--cache-dir", str(cache_dir), str(CASES)],
        cwd=ROOT, env={**os.environ, "MYPYPATH": str(ROOT / "src" / "python")}, capture_output=True, text=True,
        timeout=300)
    if ran.returncode == 2 and "is not supported" in ran.stderr:
        pytest.skip(f"mypy {installed_version('mypy')}: {ran.stderr.strip().splitlines()[-1]}")
    assert ran.returncode in (0, 1), ran.stderr
    assert ran.stderr == ""
    expected, got = marked(), said(ran.stdout)
    assert got == expected, (f"missing: {sorted(expected - got)}\nunexpected: {sorted(got - expected)}\n"
                             + ran.stdout)
