"""Sphinx configuration: Markdown pages (myst-parser), the furo theme, and an
API reference that autodoc reads from the built package.

tools/docs.sh puts the build's python/ directory first on sys.path through
PELORIN_BUILD_DIR, as the tests do: the native part must be importable."""

from __future__ import annotations

import os
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
BUILD_DIR = Path(os.environ.get("PELORIN_BUILD_DIR", ROOT / "build")).resolve()
sys.path.insert(0, str(BUILD_DIR / "python"))
sys.path.insert(0, str(DOCS / "_ext"))

import pelorin_remote  # noqa: E402  (fails the build at once when the module is not built)

project = "pelorin_remote"
author = "The pelorin_remote developers"
copyright = "the pelorin_remote developers"
release = pelorin_remote.__version__
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
    "stub_signatures",
]

source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
root_doc = "index"

myst_enable_extensions = ["colon_fence", "deflist"]
# Links such as errors.md#connectionclosed land on a heading of that page.
myst_heading_anchors = 3

html_theme = "furo"
html_title = f"pelorin_remote {release}"

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "show-inheritance": True}

nitpicky = True
# Python's own names link nowhere without network access to its inventory;
# they are left as plain text rather than treated as broken references.
intersphinx_mapping: dict = {}
nitpick_ignore_regex = [
    ("py:class", r"(builtins\.)?(str|int|float|bool|bytes|object|dict|list|tuple|frozenset|set|type|None|BaseException|Exception|ValueError|TypeError|TimeoutError|ConnectionError)"),
    ("py:class", r"(typing|collections\.abc|os|ssl|asyncio|pathlib|types|_typeshed)\..*"),
    ("py:class", r"(Any|Optional|Union|Callable|Mapping|Sequence|Iterable|Iterator|AsyncIterator|Awaitable|Generator|Coroutine|Literal|Self|NoReturn)"),
    ("py:obj", r"(typing|collections\.abc)\..*"),
    ("py:(class|obj)", r"pelorin_remote\._fleet\.T"),
]
