"""Types for the native part in the API reference.

The classes and functions written in C carry names and defaults but no
annotations; the package's stub (_native.pyi, shipped beside the module for
type checkers) has them. This extension reads the stub and gives autodoc its
signatures, and documents the attributes that the stub declares (properties
of the results, attributes of the errors) with their types."""

from __future__ import annotations

import ast
import inspect
from pathlib import Path
from typing import Any

# Stub-only helper types, shown as what they are at run time.
_RUNTIME_TYPES = {"GraphQLErrorEntry": "dict"}


class _Stub:
    def __init__(self, path: Path) -> None:
        self.signatures: dict[str, tuple[str, str | None]] = {}
        self.attributes: dict[str, list[tuple[str, str]]] = {}
        tree = ast.parse(path.read_text(), str(path))
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                self._function(node.name, node, method=False)
            elif isinstance(node, ast.ClassDef):
                self._class(node)

    def _class(self, node: ast.ClassDef) -> None:
        attributes = self.attributes.setdefault(node.name, [])
        for item in node.body:
            if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                attributes.append((item.target.id, _annotation(item.annotation)))
            elif isinstance(item, ast.FunctionDef):
                decorators = {ast.unparse(d) for d in item.decorator_list}
                if "property" in decorators and item.returns is not None:
                    attributes.append((item.name, _annotation(item.returns)))
                else:
                    self._function(f"{node.name}.{item.name}", item, method="staticmethod" not in decorators)

    def _function(self, name: str, node: ast.FunctionDef, method: bool) -> None:
        arguments = node.args
        if method:
            if arguments.posonlyargs:
                arguments.posonlyargs = arguments.posonlyargs[1:]
            else:
                arguments.args = arguments.args[1:]
        returns = _annotation(node.returns) if node.returns is not None else None
        self.signatures[name] = (f"({_annotation(arguments)})", returns)


def _annotation(node: ast.AST) -> str:
    text = ast.unparse(node)
    for stub_name, runtime in _RUNTIME_TYPES.items():
        text = text.replace(stub_name, runtime)
    return text


def _native(obj: Any) -> bool:
    """Made in C: a builtin function or method (Python's have annotations of their own)."""
    return not inspect.isfunction(obj) and not inspect.isclass(obj)


_stub: _Stub | None = None


def _stub_class(obj: Any) -> bool:
    return _stub is not None and obj.__module__ == "pelorin_remote" and obj.__name__ in _stub.attributes


def _stub_name(fullname: str) -> str:
    return fullname.removeprefix("pelorin_remote.")


def _signature(app: Any, what: str, name: str, obj: Any, options: Any, signature: str | None,
               return_annotation: str | None) -> tuple[str | None, str | None] | None:
    assert _stub is not None
    if signature and "<factory>" in signature:
        # A dataclass field's default_factory, which the signature parser can't read.
        return signature.replace("<factory>", "..."), return_annotation
    if name == "pelorin_remote.connect":
        # A Python wrapper that shows the native connect's signature, which
        # it takes from the stub here; what it returns is described in its
        # docstring (an object to await, use with `async with` or iterate).
        return _stub.signatures["connect"][0], None
    if what in ("function", "method") and _native(obj):
        found = _stub.signatures.get(_stub_name(name))
        if found is not None:
            return found
    if what in ("class", "exception") and _stub_class(obj):
        # The module makes these; their classes are not called.
        return None
    return None


def _docstring(app: Any, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    # The docstrings are plain text, as help() shows them: one laid out with
    # indented parts stays as written rather than being read as markup.
    if name.startswith("pelorin_remote") and any(line[:1].isspace() for line in lines):
        lines[:] = ["::", ""] + [f"   {line}" if line else "" for line in lines]
    _attributes(obj, what, lines)


def _attributes(obj: Any, what: str, lines: list[str]) -> None:
    assert _stub is not None
    if what not in ("class", "exception") or not _stub_class(obj):
        return
    for attribute, annotation in _stub.attributes[obj.__name__]:
        lines.extend(["", f".. py:attribute:: {attribute}", f"   :type: {annotation}"])


def _skip(app: Any, what: str, name: str, obj: Any, skip: bool, options: Any) -> bool | None:
    # Attributes of native classes are documented from the stub, with types.
    if inspect.isgetsetdescriptor(obj) or inspect.ismemberdescriptor(obj):
        return True
    return None


def setup(app: Any) -> dict[str, Any]:
    import pelorin_remote

    global _stub
    _stub = _Stub(Path(pelorin_remote.__file__).with_name("_native.pyi"))
    app.connect("autodoc-process-signature", _signature)
    app.connect("autodoc-process-docstring", _docstring)
    app.connect("autodoc-skip-member", _skip)
    return {"parallel_read_safe": True, "version": "1"}
