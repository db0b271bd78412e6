"""Checks that the source tree's layers hold: each directory of the core
includes only the directories listed before it (and itself), and the core
nothing of the extension; each folder of the extension's native part
(src/python) likewise only the folders listed before it (and itself), and
anything of the core.

    python3 tools/check_layers.py      # exit 1, listing each offending include

The orders are the ones CMakeLists.txt writes, lowest first: the core's
PELORIN_LAYER_* lists (from which it builds the core's libraries) and
PELORIN_PYTHON_FLOORS; they are written there only. Run by ctest
(layer_rules)."""

from __future__ import annotations

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
CORE_LAYER = re.compile(r"^set\(PELORIN_LAYER_(\w+)\s+([^)]*)\)", re.MULTILINE)
PYTHON_FLOORS = re.compile(r"^set\(PELORIN_PYTHON_FLOORS\s+([^)]*)\)", re.MULTILINE)


class Tree:
    """A tree of src/ whose directories lie in floors, lowest first.
    `forbidden`: the prefixes of includes it may not name at all."""

    def __init__(self, top: str, order: list[str], forbidden: tuple[str, ...] = ()) -> None:
        self.top = top
        self.rank = {directory: index for index, directory in enumerate(order)}
        self.forbidden = forbidden
        self.directory = re.compile(rf"^{re.escape(top)}/([^/]+)/")

    def holds(self, where: str) -> bool:
        return where.startswith(self.top + "/")

    def offences(self, where: str, text: str) -> list[str]:
        own = self.directory.match(where)
        if own and own.group(1) not in self.rank:
            return [f"src/{where} lies in a directory that no layer lists"]
        found = []
        for included in INCLUDE.findall(text):
            if included.startswith(self.forbidden):
                found.append(f"src/{where} includes {included}")
                continue
            target = self.directory.match(included)
            if not own or not target:
                continue  # core/result.hpp and the like lie below every directory
            if self.rank.get(target.group(1), len(self.rank)) > self.rank[own.group(1)]:
                found.append(f"src/{where} includes {included}")
        return found


def trees() -> list[Tree]:
    """The core and the native part, in the orders CMakeLists.txt lists."""
    cmake = (ROOT / "CMakeLists.txt").read_text()
    core: list[str] = []
    for _layer, directories in CORE_LAYER.findall(cmake):
        core.extend(directories.split())
    if not core:
        raise SystemExit("check_layers: no PELORIN_LAYER_* list in CMakeLists.txt")
    floors = PYTHON_FLOORS.findall(cmake)
    if len(floors) != 1:
        raise SystemExit("check_layers: no single PELORIN_PYTHON_FLOORS list in CMakeLists.txt")
    return [Tree("core", core, forbidden=("python/",)), Tree("python", floors[0].split())]


def offences() -> list[str]:
    checked = trees()
    found = []
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".inc"):
            continue
        where = path.relative_to(ROOT / "src").as_posix()
        for tree in checked:
            if tree.holds(where):
                found.extend(tree.offences(where, path.read_text()))
    return found


if __name__ == "__main__":
    problems = offences()
    for problem in problems:
        print(problem)
    print(f"layers: {len(problems)} forbidden includes")
    sys.exit(1 if problems else 0)
