#!/usr/bin/env bash
# Type checks: examples/ and the simulated gateway with mypy --strict against
# the module's stub, then the stub against the built module (mypy's stubtest
# and a docstring comparison). Skips the module checks, saying so, while the
# module is not built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
python="$root/.venv/bin/python"
stub="$root/src/python/pelorin_remote.pyi"
cd "$root"
export MYPYPATH="$root/src/python" MYPY_CACHE_DIR="$build/mypy-cache"

echo "== mypy --strict: examples/, tools/sim_gateway/, the stub"
"$python" -m mypy --strict examples tools/sim_gateway "$stub"

module=("$build"/python/pelorin_remote*.so)
if [[ ! -e "${module[0]}" ]]; then
  echo "typecheck: SKIPPED stubtest and docstring check: no built module in $build/python"
  exit 0
fi

echo "== stubtest: $stub against ${module[0]}"
PYTHONPATH="$build/python" "$python" -m mypy.stubtest --strict-type-check-only pelorin_remote
PYTHONPATH="$build/python" "$python" tools/check_stub_docstrings.py "$stub"
