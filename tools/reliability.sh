#!/usr/bin/env bash
# The reliability command: bounded, loopback only, prints figures.
#
#   bash tools/reliability.sh [options] [part ...]
#
# Parts (default: all, in this order):
#   fuzz      libFuzzer on the message decoder and the three typed response
#             decoders (tools/fuzz.sh), FUZZ_SECONDS per target
#   hostile   every hostile-gateway scenario (tests/reliability/scenarios.py),
#             HOSTILE_REPEAT times each, descriptors and memory measured
#   soak      1,000 connections with faults, cancellations and timeouts,
#             three rounds (tests/reliability/soak.py)
#   leaks     >= 10,000 operations of the ASan build under LeakSanitizer
#             (tests/reliability/leaks.py)
#   life      interpreter exit with calls in flight (100 times), fork with
#             the runtime busy, closed and stopped loops
#             (tests/reliability/life_cycle.py)
#
# Options (environment variables):
#   BUILD_DIR        regular build (default build), built if needed
#   ASAN_BUILD_DIR   ASan+UBSan build for the leak run (default build-asan)
#   FUZZ_SECONDS     per fuzz target (default 60)
#   HOSTILE_REPEAT   runs of each hostile scenario (default 5)
#   SOAK_CONNECTIONS (default 1000), SOAK_CALLS calls per connection per
#                    round (default 20), SOAK_ROUNDS (default 3)
#   LEAK_CALLS       operations in the leak run (default 10500)
#   EXIT_RUNS        interpreter exits with calls in flight (default 100)
#   FORK_CHILDREN    forked children (default 20)
#   QUICK=1          small figures for a smoke run
#
# Exit status: 0 when every part passed. The tools/sanitize.sh command runs
# the test suites under ASan+UBSan and TSan.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
asan_build="${ASAN_BUILD_DIR:-$root/build-asan}"
python="$root/.venv/bin/python"

if [[ "${QUICK:-0}" == 1 ]]; then
  : "${FUZZ_SECONDS:=10}" "${HOSTILE_REPEAT:=1}" "${SOAK_CONNECTIONS:=100}" "${SOAK_CALLS:=10}"
  : "${LEAK_CALLS:=1000}" "${EXIT_RUNS:=10}" "${FORK_CHILDREN:=3}"
fi
fuzz_seconds="${FUZZ_SECONDS:-60}"
parts=("$@")
((${#parts[@]})) || parts=(fuzz hostile soak leaks life)

# 1,000 connections need more than the usual 1,024 descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

failed=()
run_part() {
  local name="$1"; shift
  local started=$SECONDS
  echo
  echo "=== $name"
  if "$@"; then
    echo "=== $name: passed ($((SECONDS - started)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - started)) s)"
    failed+=("$name")
  fi
}

need_build() {
  [[ -d "$build/python" ]] || BUILD_DIR="$build" bash "$root/tools/build.sh"
}

for part in "${parts[@]}"; do
  case "$part" in
    fuzz)
      run_part "fuzzing (${fuzz_seconds} s per target)" bash "$root/tools/fuzz.sh" "$fuzz_seconds" ;;
    hostile)
      need_build
      run_part "hostile gateway" "$python" "$root/tests/reliability/hostile_run.py" \
        --module-dir "$build/python" --repeat "${HOSTILE_REPEAT:-5}" ;;
    soak)
      need_build
      run_part "load and soak" "$python" "$root/tests/reliability/soak.py" --module-dir "$build/python" \
        --connections "${SOAK_CONNECTIONS:-1000}" --calls "${SOAK_CALLS:-20}" --rounds "${SOAK_ROUNDS:-3}" ;;
    leaks)
      [[ -d "$asan_build/python" ]] || \
        BUILD_DIR="$asan_build" CMAKE_ARGS="-DPELORIN_SANITIZE=address,undefined" bash "$root/tools/build.sh"
      run_part "leaks (LeakSanitizer)" "$python" "$root/tests/reliability/leaks.py" \
        --module-dir "$asan_build/python" --calls "${LEAK_CALLS:-10500}" ;;
    life)
      need_build
      run_part "process life cycle" "$python" "$root/tests/reliability/life_cycle.py" \
        --module-dir "$build/python" --exits "${EXIT_RUNS:-100}" --forks "${FORK_CHILDREN:-20}" ;;
    *)
      echo "reliability.sh: unknown part '$part'" >&2; exit 2 ;;
  esac
done

echo
if ((${#failed[@]})); then
  echo "reliability: FAILED: ${failed[*]}"
  exit 1
fi
echo "reliability: all parts passed"
