"""The stub's result classes against the module's real ones.

stubtest compares the classes' attributes by name but not what the values
are. Here real results, got from the simulated gateway, are held against the
stub's class bodies: one of each operation's in the catalogue.
"""

from __future__ import annotations

import ast
import re
from pathlib import Path
from types import GetSetDescriptorType, ModuleType
from typing import Any

from sim_gateway_process import ROOT, GatewayProcess, token

STUB = ROOT / "src" / "python" / "pelorin_remote" / "_native.pyi"


def stub_classes() -> dict[str, ast.ClassDef]:
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_attributes(node: ast.ClassDef) -> dict[str, str]:
    """Read-only attribute (a property) name to its annotation's text."""
    return {s.name: ast.unparse(s.returns) for s in node.body
            if isinstance(s, ast.FunctionDef) and s.returns is not None
            and any(isinstance(d, ast.Name) and d.id == "property" for d in s.decorator_list)}


def decorators(node: ast.ClassDef) -> set[str]:
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


# What the gateway below knows, by the parameter that names it.
ARGUMENTS = {"script_path": "s", "project_path": "p"}


async def results(pelorin_remote: ModuleType, url: str) -> list[Any]:
    """One result of each operation of the catalogue."""
    from pelorin_remote._catalogue import OPERATIONS

    system = await pelorin_remote.connect(url, token())
    return [await getattr(system, operation.name)(*(ARGUMENTS[p] for p in operation.parameters))
            for operation in OPERATIONS]


async def test_result_classes_match_the_stub(pelorin_remote: ModuleType, tmp_path: Path) -> None:
    with GatewayProcess(tmp_path, "--script", "s", "--project", "p") as gateway:
        got = await results(pelorin_remote, gateway.url)
    classes = stub_classes()
    for result in got:
        kind = type(result)
        node = classes[kind.__name__]
        assert decorators(node) == {"final"}, kind.__name__
        assert getattr(pelorin_remote, kind.__name__) is kind
        runtime = {name for name, value in vars(kind).items() if isinstance(value, GetSetDescriptorType)}
        attributes = stub_attributes(node)
        assert set(attributes) == runtime, kind.__name__
        for name, annotation in attributes.items():
            value = getattr(result, name)
            if annotation == "str":
                assert isinstance(value, str), f"{kind.__name__}.{name}"
            elif annotation == "str | None":
                assert value is None or isinstance(value, str), f"{kind.__name__}.{name}"
            else:
                # Literal["A", "B"] | None: the value is one of the texts, or None.
                texts = re.findall(r"'([^']*)'|\"([^\"]*)\"", annotation)
                allowed = {a or b for a, b in texts}
                assert annotation.endswith("| None") and allowed, annotation
                assert value is None or value in allowed, f"{kind.__name__}.{name} = {value!r}"
