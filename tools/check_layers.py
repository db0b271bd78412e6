"""Checks that the source tree's layers hold: each directory of the core
includes only what lies below it, and the core nothing of the extension.

    python3 tools/check_layers.py      # exit 1, listing each offending include

Run by ctest (layer_rules)."""

from __future__ import annotations

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)

# What each part of src/ must not include.
FORBIDDEN = {
    "core/json": ("core/client", "core/connect", "core/operations", "core/runtime", "python/"),
    "core/graphql": ("core/client", "core/connect", "core/operations", "core/runtime", "python/"),
    "core/protocol": ("core/client", "core/connect", "core/operations", "core/runtime", "python/"),
    "core/error": ("core/client", "core/connect", "core/operations", "core/runtime", "python/"),
    "core/client": ("core/connect", "core/operations", "python/"),
    "core/": ("python/",),
}


def offences() -> list[str]:
    found = []
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".inc"):
            continue
        where = path.relative_to(ROOT / "src").as_posix()
        for included in INCLUDE.findall(path.read_text()):
            for part, forbidden in FORBIDDEN.items():
                if where.startswith(part) and included.startswith(forbidden):
                    found.append(f"src/{where} includes {included}")
    return found


if __name__ == "__main__":
    problems = offences()
    for problem in problems:
        print(problem)
    print(f"layers: {len(problems)} forbidden includes")
    sys.exit(1 if problems else 0)
