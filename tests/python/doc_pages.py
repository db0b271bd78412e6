"""The documentation's pages as the tests read them: the examples they show
are checked where users read them, in docs/."""

from __future__ import annotations

from pathlib import Path

DOCS = Path(__file__).resolve().parents[2] / "docs"


def page_section(page: str, heading: str | None = None) -> str:
    """The text of docs/<page>, or of its section `## <heading>` up to the
    next such heading. A missing page or heading fails the test that asked."""
    text = (DOCS / page).read_text(encoding="utf-8")
    if heading is None:
        return text
    start = f"\n## {heading}\n"
    assert start in text, f"docs/{page} has no section {heading!r}"
    return text.split(start, 1)[1].split("\n## ", 1)[0]
