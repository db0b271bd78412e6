"""Checks that the native part's stub has its docstrings, text for text.

stubtest compares names and signatures but not docstrings. Where the module
has a docstring (itself, connect, Pelorin) the stub must carry the same text;
where it has none the stub must have none either, so that an editor never
shows a text that the module does not have.
Usage: python tools/check_stub_docstrings.py STUB  (the module must be importable)
"""

from __future__ import annotations

import ast
import importlib
import sys
from typing import Iterator, Union

Documented = Union[ast.Module, ast.ClassDef, ast.FunctionDef]


def stub_docstrings(node: Documented, prefix: str = "") -> Iterator[tuple[str, str | None]]:
    yield prefix or "<module>", ast.get_docstring(node)
    for child in node.body:
        if isinstance(child, (ast.ClassDef, ast.FunctionDef)):
            yield from stub_docstrings(child, f"{prefix}{child.name}.")


def runtime_docstring(module: object, dotted: str) -> tuple[bool, str | None]:
    obj = module
    for part in [] if dotted == "<module>" else dotted.rstrip(".").split("."):
        if not hasattr(obj, part):
            return False, None  # a type_check_only class: nothing to compare with
        obj = getattr(obj, part)
    # Exception classes inherit no docstring of their own; __doc__ is None then.
    doc = obj.__dict__.get("__doc__") if isinstance(obj, type) else getattr(obj, "__doc__", None)
    return True, doc


def main(stub_path: str) -> int:
    tree = ast.parse(open(stub_path, encoding="utf-8").read())
    module = importlib.import_module("pelorin_remote._native")
    mismatches = 0
    for dotted, stub_doc in stub_docstrings(tree):
        exists, doc = runtime_docstring(module, dotted)
        if exists and stub_doc != doc:
            mismatches += 1
            print(f"{dotted.rstrip('.')}: stub has {stub_doc!r}, module has {doc!r}")
    if mismatches:
        print(f"{mismatches} docstring(s) differ between {stub_path} and the module")
        return 1
    print("stub docstrings match the module's")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
