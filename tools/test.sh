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

echo "== Documentation site, warnings as errors (tools/docs.sh)"
DOCS_NO_BUILD=1 BUILD_DIR="$build" bash "$root/tools/docs.sh"

echo "== CPython 3.9 to 3.13 (tools/compat.sh)"
BUILD_DIR="$build" bash "$root/tools/compat.sh"

echo "== Type checks (mypy --strict, stubtest)"
BUILD_DIR="$build" bash "$root/tools/typecheck.sh"

echo "== Installation check (pip install . into a throwaway venv)"
BUILD_DIR="$build" bash "$root/tools/install_check.sh"

echo "== Sanitizers: core tests and pytest under ASan+UBSan, core tests under TSan (tools/sanitize.sh)"
ASAN_BUILD_DIR="$build-asan" TSAN_BUILD_DIR="$build-tsan" bash "$root/tools/sanitize.sh" all

# The quick reliability run: small soak, hostile gateway with descriptors and
# memory measured, leak run under LeakSanitizer, process life cycle, bursts
# of cancelled calls. The
# full run (tools/reliability.sh) and fuzzing are documented commands.
echo "== Reliability, quick run (QUICK=1 tools/reliability.sh hostile soak leaks life bursts)"
QUICK=1 BUILD_DIR="$build" ASAN_BUILD_DIR="$build-asan" bash "$root/tools/reliability.sh" hostile soak leaks life bursts
