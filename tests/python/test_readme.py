"""The README is the front page: its example is the start page's and runs
as shown, and what it points at (pages and their headings, the maintainers'
scripts) exists, since no site build reads it."""

from __future__ import annotations

import re
import subprocess
import sys

import pytest
from doc_pages import page_section
from sim_gateway_process import ROOT

README = ROOT / "README.md"
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)
FENCED = re.compile(r"^( *)```.*?^\1```$", re.S | re.M)


def headings(markdown: str) -> set[str]:
    """The anchors a Git host (and the site, with heading anchors on) gives
    the headings of a page, code blocks left out."""
    text = FENCED.sub("", markdown)
    return {re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")
            for title in re.findall(r"^#{1,3} (.+)$", text, re.M)}


def test_the_example_is_the_start_pages() -> None:
    [example] = PYTHON_BLOCK.findall(README.read_text(encoding="utf-8"))
    assert PYTHON_BLOCK.findall(page_section("index.md"))[0] == example


@pytest.mark.pelorin_gateway(scripts={"scripts/lights": "LOADED"})
def test_the_example_runs_against_the_simulated_gateway(pelorin_gateway, module_env, tmp_path) -> None:
    [example] = PYTHON_BLOCK.findall(README.read_text(encoding="utf-8"))
    shown = '"ws://127.0.0.1:8080", "<the gateway\'s JWT>"'
    assert example.count(shown) == 1
    program = example.replace(shown, f'"{pelorin_gateway.url}", "{pelorin_gateway.token()}"')
    done = subprocess.run([sys.executable, "-c", program], env=module_env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "SIM-0001 Pelorin Simulator 1.0.0\nRUNNING\n"


def test_what_the_readme_points_at_exists() -> None:
    readme = README.read_text(encoding="utf-8")
    links = re.findall(r"\]\(([^)\s]+)\)", readme)
    assert any(link.startswith("docs/") for link in links), "the collector finds no link into docs/"
    broken = []
    for link in links:
        if re.match(r"[a-z]+://", link):
            continue
        path, _, anchor = link.partition("#")
        target = ROOT / path
        if not path or not target.is_file():
            broken.append(link)  # an anchor of its own: the guide is no longer here
        elif anchor and anchor not in headings(target.read_text(encoding="utf-8")):
            broken.append(link)
    assert broken == []
    scripts = re.findall(r"\bbash (tools/[\w.-]+)", readme)
    assert {"tools/demo.sh", "tools/test.sh", "tools/docs.sh"} <= set(scripts)
    assert [script for script in scripts if not (ROOT / script).is_file()] == []
    # The maintainers' commands stay before the first section.
    assert readme.index("\nbash tools/test.sh ") < readme.index("\n## ")


def test_every_page_of_the_guide_has_a_link() -> None:
    # The site's toctree lists each page; the README lists them for readers
    # on a Git host, and a new page left out of it would be found only there.
    readme = README.read_text(encoding="utf-8")
    toctree_pages = {f"docs/{name}.md" for block in re.findall(r"^```\{toctree\}\n(.*?)^```$",
                                                               page_section("index.md"), re.S | re.M)
                     for name in re.findall(r"^([\w/-]+)$", block, re.M)}
    assert toctree_pages, "the collector finds no page in the start page's toctree"
    linked = {link.partition("#")[0] for link in re.findall(r"\]\((docs/[^)\s]+)\)", readme)}
    # The changelog's page includes CHANGELOG.md, which the README links itself.
    assert sorted(toctree_pages - linked - {"docs/changelog.md"}) == []
    assert "](CHANGELOG.md)" in readme
