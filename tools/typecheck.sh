#!/usr/bin/env bash
# Type checks: examples/ and the package (its Python, the simulated gateway
# of pelorin_remote.testing included, and its native part's stub) with mypy
# --strict, then the package against the built one (mypy's stubtest and a
# docstring comparison). Skips the module checks, saying so, while the
# module is not built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
python="$root/.venv/bin/python"
stub="$root/src/python/pelorin_remote/_native.pyi"
cd "$root"
export MYPYPATH="$root/src/python" MYPY_CACHE_DIR="$build/mypy-cache"
passed=0 failed=0
check() {
  echo "== $1"
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

check "mypy --strict: examples/, src/python/pelorin_remote/, the pytest plugin" \
  "$python" -m mypy --strict examples src/python/pelorin_remote src/python/pelorin_remote_pytest.py

module=("$build"/python/pelorin_remote/_native*.so)
if [[ -e "${module[0]}" ]]; then
  export PYTHONPATH="$build/python"
  # stubtest keeps its cache in the working directory, whatever MYPY_CACHE_DIR says.
  mkdir -p "$MYPY_CACHE_DIR"
  check "stubtest: the stub against ${module[0]#"$root"/}" \
    bash -c 'cd "$MYPY_CACHE_DIR" && exec "$0" -m mypy.stubtest --strict-type-check-only --allowlist "$1" pelorin_remote' "$python" "$root/tools/stubtest_allowlist.txt"
  check "docstrings: the stub against the native part" "$python" tools/check_stub_docstrings.py "$stub"
else
  echo "typecheck: SKIPPED stubtest and docstring check: no built module in $build/python"
fi

echo "typecheck: $passed passed, $failed failed"
((failed == 0))
