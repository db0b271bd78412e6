"""connect()'s options are declared once, in the native module's table
(_native._connect_options). What is written out by hand for type checkers,
editors and readers (the stub's two signatures, the package's and sync's
typed connect, the async API guide's list) must say the same: the same options, in
the same order, with the same annotations and defaults. The blocking
connect, which never reconnects, takes all but those of reconnecting
(_native._reconnect_options)."""

from __future__ import annotations

import ast
import inspect
import re
from typing import Any

import pytest

from conftest import ROOT
from doc_pages import page_section

PACKAGE = ROOT / "src" / "python" / "pelorin_remote"
# (file, the typed function, whether it reconnects): each writes out the
# options it takes in full.
WRITTEN_SIGNATURES = [
    (PACKAGE / "_native.pyi", "connect", True),
    (PACKAGE / "_native.pyi", "Pelorin._connect_blocking", False),
    (PACKAGE / "_connecting.py", "connect", True),
    (PACKAGE / "sync.py", "connect", False),
]


def table(pelorin_remote, reconnects: bool = True) -> list[tuple[str, str, Any]]:
    skipped = () if reconnects else pelorin_remote._native._reconnect_options
    return [(name, annotation, default) for name, annotation, default, _doc in pelorin_remote._native._connect_options
            if name not in skipped]


def typed(value: Any) -> tuple[type, Any]:
    # 10 == 10.0 == True would hide a default written with the wrong type.
    return type(value), value


def value_of(node: ast.expr) -> Any:
    # The guide writes 64 * 1024 * 1024; the rest are literals.
    return eval(compile(ast.Expression(node), "<default>", "eval"), {"__builtins__": {}})


def typed_function(tree: ast.Module, dotted: str) -> ast.FunctionDef:
    """The definition type checkers read: at the top, in a class, or under
    `if TYPE_CHECKING:` (not its run-time `else:`)."""
    scope: list[ast.stmt] = tree.body
    *classes, name = dotted.split(".")
    for class_name in classes:
        [scope] = [node.body for node in scope if isinstance(node, ast.ClassDef) and node.name == class_name]
    visible = [*scope]
    for node in scope:
        if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING":
            visible.extend(node.body)
    [function] = [node for node in visible if isinstance(node, ast.FunctionDef) and node.name == name]
    return function


def annotation_text(node: ast.expr) -> str:
    """The annotation as the table writes it: Optional[X] as X | None, Union[A, B] as A | B."""
    if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name):
        if node.value.id == "Optional":
            return f"{annotation_text(node.slice)} | None"
        if node.value.id == "Union" and isinstance(node.slice, ast.Tuple):
            return " | ".join(annotation_text(member) for member in node.slice.elts)
    return ast.unparse(node)


def keyword_options(function: ast.FunctionDef | ast.AsyncFunctionDef) -> list[tuple[str, str | None, Any]]:
    arguments = function.args
    assert [a.arg for a in arguments.args] == ["url", "auth_token"]
    assert not (arguments.vararg or arguments.kwarg or arguments.posonlyargs)
    return [(a.arg, a.annotation and annotation_text(a.annotation), typed(value_of(default)))
            for a, default in zip(arguments.kwonlyargs, arguments.kw_defaults)]


@pytest.mark.parametrize("path, dotted, reconnects", WRITTEN_SIGNATURES,
                         ids=[f"{path.name}:{dotted}" for path, dotted, _ in WRITTEN_SIGNATURES])
def test_written_signatures_match_the_table(pelorin_remote, path, dotted, reconnects):
    function = typed_function(ast.parse(path.read_text(encoding="utf-8")), dotted)
    options = table(pelorin_remote, reconnects)
    expected = [(name, annotation, typed(default)) for name, annotation, default in options]
    assert keyword_options(function) == expected, (
        f"{path.name}: {dotted} must take the options as the table has them:\n"
        + ",\n".join(f"{name}: {annotation} = {default!r}" for name, annotation, default in options))


def test_sync_connect_passes_every_option_on(pelorin_remote):
    # sync.connect is a plain function (its annotations show in help()); what
    # it takes it hands to the native part by name.
    function = typed_function(ast.parse((PACKAGE / "sync.py").read_text(encoding="utf-8")), "connect")
    [call] = [node for node in ast.walk(function) if isinstance(node, ast.Call)
              and ast.unparse(node.func) == "_native.Pelorin._connect_blocking"]
    assert [ast.unparse(arg) for arg in call.args] == ["url", "auth_token"]
    assert [(k.arg, ast.unparse(k.value)) for k in call.keywords] == [
        (name, name) for name, _annotation, _default in table(pelorin_remote, reconnects=False)]


def test_the_guide_lists_the_table(pelorin_remote):
    section = page_section("async-api.md", "The API in brief")
    [parameters] = re.findall(r"^system = await pelorin_remote\.connect(\(url, auth_token, \*.*\))$", section, re.M)
    function = ast.parse(f"def connect{parameters}: ...").body[0]
    assert isinstance(function, ast.FunctionDef)
    written = [(name, default) for name, _annotation, default in keyword_options(function)]
    assert written == [(name, typed(default)) for name, _annotation, default in table(pelorin_remote)]


def test_the_native_signatures_and_the_docstring_follow_the_table(pelorin_remote):
    native = pelorin_remote._native
    for function, reconnects in ((native.connect, True), (native.Pelorin._connect_blocking, False)):
        expected = [(name, inspect.Parameter.KEYWORD_ONLY, typed(default))
                    for name, _, default in table(pelorin_remote, reconnects)]
        parameters = list(inspect.signature(function).parameters.values())[2:]
        assert [(p.name, p.kind, typed(p.default)) for p in parameters] == expected, function
    # Each option's entry, its further lines indented under it, in table order.
    entries = "".join(f"  - {name}: " + doc.replace("\n", "\n    ") + "\n"
                      for name, _, _, doc in native._connect_options)
    assert "\nOptions (keyword only):\n" + entries + "Returns:" in pelorin_remote.connect.__doc__


def test_the_blocking_connect_refuses_the_options_of_reconnecting(pelorin_remote):
    # It never reconnects: taking them would be saying it does.
    from pelorin_remote import sync

    assert pelorin_remote._native._reconnect_options == ("reconnect_wait", "max_reconnect_wait")
    for name in pelorin_remote._native._reconnect_options:
        for connect in (sync.connect, pelorin_remote._native.Pelorin._connect_blocking):
            with pytest.raises(TypeError, match=f"^connect\\(\\) got an unexpected keyword argument '{name}'$"):
                connect("ws://127.0.0.1:1", "token", **{name: 1.0})
