"""The code blocks of the documentation's pages that are complete programs
run as written: a ```python block right after a `<!-- run -->` line runs as
a process against the simulated gateway (PELORIN_URL, PELORIN_TOKEN), and
must exit 0; when a ```text block right after an `<!-- output -->` line
follows it, that is what it must print."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[2] / "docs"
BLOCK = re.compile(r"^<!-- run -->\n```python\n(?P<program>.*?)^```\n"
                   r"(?:(?:(?!^```).)*?^<!-- output -->\n```text\n(?P<output>.*?)^```\n)?", re.S | re.M)


def programs() -> list:
    found = []
    for page in sorted(DOCS.rglob("*.md")):
        text = page.read_text()
        for match in BLOCK.finditer(text):
            line = text.count("\n", 0, match.start()) + 2
            found.append(pytest.param(match["program"], match["output"], id=f"{page.relative_to(DOCS)}:{line}"))
    return found


def test_the_pages_mark_programs_to_run() -> None:
    assert any(output is not None for _, output in (p.values for p in programs())), \
        "no page marks a program with its output: the collector finds nothing"


@pytest.mark.pelorin_gateway(scripts={"scripts/lights": "LOADED"}, projects=["projects/show"])
@pytest.mark.parametrize("program, output", programs())
def test_a_page_program_runs(pelorin_gateway, module_env, tmp_path, program: str, output: str | None) -> None:
    env = dict(module_env, PELORIN_URL=pelorin_gateway.url, PELORIN_TOKEN=pelorin_gateway.token())
    source = tmp_path / "program.py"
    source.write_text(program)
    done = subprocess.run([sys.executable, str(source)], env=env, text=True, capture_output=True,
                          timeout=30, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    if output is not None:
        assert done.stdout == output
