#!/usr/bin/env bash
# The inner loop: builds what one check needs, incrementally, and runs it.
#
#   bash tools/iterate.sh tests/python/test_url.py [-k name ...]   # the module, then that pytest file
#   bash tools/iterate.sh -R 'ClientTest'                           # the C++ suites, then the ctest filter
#
# BUILD_DIR as for tools/build.sh (default build/). The first run sets up
# what is missing, as the test command does.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
[[ -x "$root/.venv/bin/python" ]] || bash "$root/tools/setup.sh"

case "${1:-}" in
  -R)
    [[ $# -ge 2 ]] || { echo "usage: $0 -R <ctest regex> [ctest args...]" >&2; exit 2; }
    BUILD_DIR="$build" bash "$root/tools/build.sh"
    ctest --test-dir "$build" --output-on-failure -R "$2" "${@:3}"
    ;;
  tests/python/*)
    # The module, and the bridge's test-only extension that some files import.
    BUILD_DIR="$build" BUILD_TARGETS="pelorin_remote pelorin_bridge_probe" bash "$root/tools/build.sh"
    cd "$root"
    PELORIN_BUILD_DIR="$build" "$root/.venv/bin/python" -m pytest -q "$@"
    ;;
  *)
    echo "usage: $0 tests/python/<file>.py [pytest args...] | -R <ctest regex> [ctest args...]" >&2
    exit 2
    ;;
esac
