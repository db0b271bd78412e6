#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bash "$root/tools/setup.sh"
BUILD_DIR="$build" bash "$root/tools/build.sh"

echo "== C++ core tests (ctest)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300

echo "== Python module tests (pytest)"
cd "$root"
PELORIN_BUILD_DIR="$build" "$root/.venv/bin/python" -m pytest -q tests/python

echo "== CPython 3.9 to 3.13 (tools/compat.sh)"
BUILD_DIR="$build" bash "$root/tools/compat.sh"

echo "== Type checks (mypy --strict, stubtest)"
BUILD_DIR="$build" bash "$root/tools/typecheck.sh"

echo "== Installation check (pip install . into a throwaway venv)"
BUILD_DIR="$build" bash "$root/tools/install_check.sh"
