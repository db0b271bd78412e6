"""Writes the operations' typed methods from the native module's catalogue.

Type checkers and editors read real signatures, which a loop at run time
can't give them; so the parts of sync.py, of the stub (_native.pyi) and of
the fleets (_fleet.py, _sync_fleet.py) that declare one method per
operation are written from the catalogue, between marker comments, and tests/python/test_catalogue.py fails while one of them
is not what this tool would write.

Usage: python tools/generate_operations.py [--check]
It imports pelorin_remote from ${BUILD_DIR:-build}/python (build it first).
--check writes nothing and ends with 1, naming the parts, when one is stale.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Callable, Iterable, Sequence

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "src" / "python" / "pelorin_remote"
COMMAND = "python tools/generate_operations.py"

if TYPE_CHECKING:
    from pelorin_remote._catalogue import Operation


def begin_marker(region: str) -> str:
    return f"# <generated {region}: written by tools/generate_operations.py>"


def end_marker(region: str) -> str:
    return f"# </generated {region}>"


def _docstring(text: str, indent: str) -> list[str]:
    """The text as a triple-quoted docstring whose further lines are indented
    as the body is: inspect.getdoc() then gives the text back unchanged."""
    if '"""' in text or "\\" in text or text.endswith('"'):
        raise ValueError(f"a docstring can't be written as it is: {text!r}")
    first, *rest = text.split("\n")
    lines = [first, *(f"{indent}{line}" if line else "" for line in rest)]
    lines[0] = f'{indent}"""{lines[0]}'
    lines[-1] += '"""'
    return lines


def _texts(parameters: Sequence[str]) -> str:
    return "".join(f"{parameter}: str, " for parameter in parameters)


def sync_imports(operations: Sequence[Operation]) -> list[str]:
    names = sorted({operation.result.__name__ for operation in operations})
    return [f"from ._native import {', '.join(names)}"]


def sync_methods(operations: Sequence[Operation]) -> list[str]:
    lines: list[str] = []
    for operation in operations:
        result = operation.result.__name__
        arguments = "".join(f"{parameter}, " for parameter in operation.parameters)
        lines += [
            "",
            f"    def {operation.name}(self, {_texts(operation.parameters)}"
            f"timeout: Optional[float] = None) -> {result}:",
            *_docstring(operation.sync_docstring, " " * 8),
            f"        return self._system.{operation.blocking_name}({arguments}timeout)",
        ]
    return lines[1:]


def stub_methods(operations: Sequence[Operation]) -> list[str]:
    lines: list[str] = []
    for operation in operations:
        parameters = "".join(f", {parameter}: str" for parameter in operation.parameters)
        lines += [
            f"    def {operation.name}(self{parameters}, *, timeout: float | None = None)"
            f" -> asyncio.Future[{operation.result.__name__}]:",
            *_docstring(operation.async_docstring, " " * 8),
        ]
    return lines


def stub_blocking_methods(operations: Sequence[Operation]) -> list[str]:
    lines: list[str] = []
    for operation in operations:
        lines += [
            f"    def {operation.blocking_name}(self, {_texts(operation.parameters)}timeout: float | None, /)"
            f" -> {operation.result.__name__}:",
            *_docstring(operation.blocking_docstring, " " * 8),
        ]
    return lines


# The options every operation of a fleet takes after its arguments, and how it passes them on.
FLEET_OPTIONS = ("concurrency: int = DEFAULT_CONCURRENCY", "deadline: Optional[float] = None",
                 "timeout: Optional[float] = None", "progress: Optional[ProgressCallback] = None")
FLEET_FORWARDED = "concurrency=concurrency, deadline=deadline, timeout=timeout, progress=progress"


def _fleet_docstring(operation: Operation) -> str:
    return (f"On every system: {operation.summary[0].lower()}{operation.summary[1:]}\n"
            f"Returns one Outcome per system, in the fleet's order; a result is {operation.returns}.")


def _fleet_method(operation: Operation, asynchronous: bool) -> list[str]:
    parameters = "".join(f"{parameter}: str, " for parameter in operation.parameters)
    arguments = "".join(f"{parameter}, " for parameter in operation.parameters)
    result = f"list[Outcome[{operation.result.__name__}]]"
    head = f"    {'async ' if asynchronous else ''}def {operation.name}("
    signature = [f"{head}self, {parameters}*, {FLEET_OPTIONS[0]},",
                 *(f"{' ' * len(head)}{option}," for option in FLEET_OPTIONS[1:-1]),
                 f"{' ' * len(head)}{FLEET_OPTIONS[-1]}) -> {result}:"]
    if asynchronous:
        named = "".join(f", {parameter}" for parameter in operation.parameters)
        call = [f'        return await self.run("{operation.name}"{named},',
                f"                              {FLEET_FORWARDED})"]
    else:
        call = [f"        return self._wait(self._fleet.{operation.name}(",
                f"            {arguments}{FLEET_FORWARDED}))"]
    return [*signature, *_docstring(_fleet_docstring(operation), " " * 8), *call]


def fleet_methods(operations: Sequence[Operation]) -> list[str]:
    return [line for index, operation in enumerate(operations)
            for line in ([""] if index else []) + _fleet_method(operation, asynchronous=True)]


def sync_fleet_methods(operations: Sequence[Operation]) -> list[str]:
    return [line for index, operation in enumerate(operations)
            for line in ([""] if index else []) + _fleet_method(operation, asynchronous=False)]


Writer = Callable[[Sequence["Operation"]], list[str]]

# Each file's generated parts, by region name, in the order they appear.
REGIONS: dict[Path, dict[str, Writer]] = {
    PACKAGE / "sync.py": {"result imports": sync_imports, "operations": sync_methods},
    PACKAGE / "_native.pyi": {"operations": stub_methods, "blocking operations": stub_blocking_methods},
    PACKAGE / "_fleet.py": {"result imports": sync_imports, "operations": fleet_methods},
    PACKAGE / "_sync_fleet.py": {"result imports": sync_imports, "operations": sync_fleet_methods},
}


class MarkerError(ValueError):
    pass


def replace_region(text: str, region: str, lines: Iterable[str]) -> str:
    """The text with what stands between the region's two marker lines replaced by the lines."""
    begin, end = begin_marker(region), end_marker(region)
    source = text.split("\n")
    starts = [i for i, line in enumerate(source) if line.strip() == begin]
    ends = [i for i, line in enumerate(source) if line.strip() == end]
    if len(starts) != 1 or len(ends) != 1 or ends[0] < starts[0]:
        raise MarkerError(f"the region {region!r} needs one line {begin!r} and, after it, one line {end!r}")
    return "\n".join([*source[: starts[0] + 1], *lines, *source[ends[0]:]])


def generated(path: Path, operations: Sequence[Operation]) -> str:
    """The file as the tool would write it."""
    text = path.read_text(encoding="utf-8")
    for region, writer in REGIONS[path].items():
        text = replace_region(text, region, writer(operations))
    return text


def stale_files(operations: Sequence[Operation]) -> list[Path]:
    return [path for path in REGIONS if generated(path, operations) != path.read_text(encoding="utf-8")]


def load_operations() -> Sequence[Operation]:
    build = Path(os.environ.get("BUILD_DIR", ROOT / "build")).resolve()
    sys.path.insert(0, str(build / "python"))
    from pelorin_remote._catalogue import OPERATIONS

    return OPERATIONS


def main(argv: Sequence[str]) -> int:
    if argv not in ([], ["--check"]):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    operations = load_operations()
    stale = stale_files(operations)
    if argv:
        for path in stale:
            print(f"{path.relative_to(ROOT)}: its generated parts are stale; run {COMMAND}")
        return 1 if stale else 0
    for path in stale:
        path.write_text(generated(path, operations), encoding="utf-8")
        print(f"wrote {path.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
