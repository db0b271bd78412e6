"""Checks that the source tree's layers hold: each directory of the core
includes only the directories listed before it (and itself), and the core
nothing of the extension.

    python3 tools/check_layers.py      # exit 1, listing each offending include

The order is the one CMakeLists.txt builds the core's libraries from (its
PELORIN_LAYER_* lists, lowest first); it is written there only. Run by
ctest (layer_rules)."""

from __future__ import annotations

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
LAYER = re.compile(r"^set\(PELORIN_LAYER_(\w+)\s+([^)]*)\)", re.MULTILINE)
CORE_DIRECTORY = re.compile(r"^core/([^/]+)/")


def layer_order() -> list[str]:
    """The core's directories, lowest first, as CMakeLists.txt lists them."""
    order: list[str] = []
    for _layer, directories in LAYER.findall((ROOT / "CMakeLists.txt").read_text()):
        order.extend(directories.split())
    if not order:
        raise SystemExit("check_layers: no PELORIN_LAYER_* list in CMakeLists.txt")
    return order


def offences() -> list[str]:
    order = layer_order()
    rank = {directory: index for index, directory in enumerate(order)}
    found = []
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".inc"):
            continue
        where = path.relative_to(ROOT / "src").as_posix()
        if not where.startswith("core/"):
            continue
        own = CORE_DIRECTORY.match(where)
        if own and own.group(1) not in rank:
            found.append(f"src/{where} lies in a directory that no layer lists")
            continue
        for included in INCLUDE.findall(path.read_text()):
            if included.startswith("python/"):
                found.append(f"src/{where} includes {included}")
                continue
            target = CORE_DIRECTORY.match(included)
            if not own or not target:
                continue  # core/result.hpp and the like lie below every directory
            if rank.get(target.group(1), len(order)) > rank[own.group(1)]:
                found.append(f"src/{where} includes {included}")
    return found


if __name__ == "__main__":
    problems = offences()
    for problem in problems:
        print(problem)
    print(f"layers: {len(problems)} forbidden includes")
    sys.exit(1 if problems else 0)
