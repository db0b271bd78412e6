#!/usr/bin/env bash
# The reliability command: bounded, loopback only, prints figures.
#
#   bash tools/reliability.sh [options] [part ...]
#
# Parts (default: all, in this order):
#   fuzz      libFuzzer on the message decoder and the three typed response
#             decoders (tools/fuzz.sh), FUZZ_SECONDS per target
#   hostile   every hostile-gateway scenario (tests/reliability/scenarios.py),
#             HOSTILE_REPEAT times each, descriptors and memory measured;
#             the ones that wait out a limit of seconds (close() against a
#             gateway that never answers the close frame) once
#   soak      1,000 connections with faults, cancellations, timeouts and
#             connections closed while calls wait, three rounds
#             (tests/reliability/soak.py)
#   leaks     >= 10,000 operations of the ASan build under LeakSanitizer
#             (tests/reliability/leaks.py)
#   life      interpreter exit with calls in flight (100 times), and with
#             20 daemon threads in blocking calls with short timeouts (1,000
#             times, every other one under -X dev), fork with the runtime
#             busy, closed and stopped loops (tests/reliability/life_cycle.py)
#   bursts    bursts of calls cancelled at once and blocking calls timing
#             out at once on one connection, each run in a fresh interpreter
#             (tests/reliability/bursts.py)
#
# Options (environment variables):
#   BUILD_DIR        regular build (default build), built if needed
#   ASAN_BUILD_DIR   ASan+UBSan build for the leak run (default build-asan)
#   FUZZ_SECONDS     per fuzz target (default 60)
#   HOSTILE_REPEAT   runs of each hostile scenario (default 5)
#   MEMORY_PASSES    further passes over the hostile scenarios that move
#                    little data, resident memory taken after each (default 4)
#   SOAK_CONNECTIONS (default 1000), SOAK_CALLS calls per connection per
#                    round (default 20), SOAK_ROUNDS (default 3)
#   LEAK_CALLS       operations in the leak run (default 10500)
#   EXIT_RUNS        interpreter exits with calls in flight (default 100)
#   BLOCKING_EXIT_RUNS interpreter exits with daemon threads in blocking
#                    calls (default 1000)
#   FORK_CHILDREN    forked children (default 20)
#   BURST_RUNS       interpreters that run the cancelled bursts (default 200)
#   QUICK=1          small figures for a smoke run; the hostile run leaves out
#                    the scenarios that take seconds each, and the timed ones
#                    (open timeout, keep-alive) from its memory passes
#   REPORT=FILE      also write the figures of the run to FILE (Markdown),
#                    e.g. tests/reliability/results/latest.md
#
# Each part's output is kept in $BUILD_DIR/reliability-logs/<part>.log.
#
# Exit status: 0 when every part passed. The tools/sanitize.sh command runs
# the test suites under ASan+UBSan and TSan.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
asan_build="${ASAN_BUILD_DIR:-$root/build-asan}"
python="$root/.venv/bin/python"
export PYTHONUNBUFFERED=1

if [[ "${QUICK:-0}" == 1 ]]; then
  : "${FUZZ_SECONDS:=10}" "${HOSTILE_REPEAT:=1}" "${MEMORY_PASSES:=2}" "${SOAK_CONNECTIONS:=100}" "${SOAK_CALLS:=10}"
  : "${LEAK_CALLS:=1000}" "${EXIT_RUNS:=10}" "${BLOCKING_EXIT_RUNS:=20}" "${FORK_CHILDREN:=3}" "${BURST_RUNS:=10}"
fi
fuzz_seconds="${FUZZ_SECONDS:-60}"
parts=("$@")
((${#parts[@]})) || parts=(fuzz hostile soak leaks life bursts)

# 1,000 connections need more than the usual 1,024 descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

logs="$build/reliability-logs"
mkdir -p "$logs"
failed=()
summary=()
run_part() {
  local key="$1" name="$2"; shift 2
  local started=$SECONDS status
  echo
  echo "=== $name"
  "$@" 2>&1 | tee "$logs/$key.log"
  if ((PIPESTATUS[0] == 0)); then status=passed; else status=FAILED; failed+=("$name"); fi
  echo "=== $name: $status ($((SECONDS - started)) s)"
  summary+=("| $name | $status | $((SECONDS - started)) s |")
}

write_report() {
  local out="$1" key
  {
    echo "# Reliability run"
    echo
    local revision
    revision="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
    git -C "$root" diff --quiet HEAD -- src 2>/dev/null || revision+=" (with uncommitted changes under src/)"
    echo "\`tools/reliability.sh ${parts[*]}\` at $revision, $(date -u '+%Y-%m-%d %H:%M UTC'):" \
      "$(nproc) CPUs, $("$python" -c 'import platform; print("CPython", platform.python_version())')," \
      "FUZZ_SECONDS=$fuzz_seconds HOSTILE_REPEAT=${HOSTILE_REPEAT:-5} MEMORY_PASSES=${MEMORY_PASSES:-4} SOAK_CONNECTIONS=${SOAK_CONNECTIONS:-1000}" \
      "SOAK_CALLS=${SOAK_CALLS:-20} SOAK_ROUNDS=${SOAK_ROUNDS:-3} LEAK_CALLS=${LEAK_CALLS:-10500}" \
      "EXIT_RUNS=${EXIT_RUNS:-100} BLOCKING_EXIT_RUNS=${BLOCKING_EXIT_RUNS:-1000} FORK_CHILDREN=${FORK_CHILDREN:-20}" \
      "BURST_RUNS=${BURST_RUNS:-200}; $((SECONDS - run_started)) s in all."
    echo
    echo "| part | result | time |"
    echo "| --- | --- | --- |"
    printf '%s\n' "${summary[@]}"
    for key in fuzz hostile soak leaks life bursts; do
      [[ -f "$logs/$key.log" && " ${parts[*]} " == *" $key "* ]] || continue
      echo
      echo "## $key"
      echo
      echo '```text'
      if [[ $key == fuzz ]]; then grep -E '^[a-z_]+_fuzz: ' "$logs/$key.log"; else cat "$logs/$key.log"; fi
      echo '```'
    done
  } >"$out"
  echo "reliability: figures written to $out"
}
run_started=$SECONDS

# The builds are brought up to date once per run (a no-op when they are);
# their output is shown only when they fail.
quiet() {
  local log="$logs/build.log"
  "$@" >"$log" 2>&1 || { tail -n 40 "$log"; echo "reliability: build failed (log: $log)" >&2; exit 1; }
}
built=0
need_build() {
  ((built)) || quiet env BUILD_DIR="$build" bash "$root/tools/build.sh"
  built=1
}

for part in "${parts[@]}"; do
  case "$part" in
    fuzz)
      run_part fuzz "fuzzing (${fuzz_seconds} s per target)" bash "$root/tools/fuzz.sh" "$fuzz_seconds" ;;
    hostile)
      need_build
      quick=()
      [[ "${QUICK:-0}" == 1 ]] && quick=(--quick)
      run_part hostile "hostile gateway" "$python" "$root/tests/reliability/hostile_run.py" \
        --module-dir "$build/python" --repeat "${HOSTILE_REPEAT:-5}" \
        --memory-passes "${MEMORY_PASSES:-4}" "${quick[@]}" ;;
    soak)
      need_build
      run_part soak "load and soak" "$python" "$root/tests/reliability/soak.py" --module-dir "$build/python" \
        --connections "${SOAK_CONNECTIONS:-1000}" --calls "${SOAK_CALLS:-20}" --rounds "${SOAK_ROUNDS:-3}" ;;
    leaks)
      quiet env ASAN_BUILD_DIR="$asan_build" bash "$root/tools/sanitize.sh" asan-build
      run_part leaks "leaks (LeakSanitizer)" "$python" "$root/tests/reliability/leaks.py" \
        --module-dir "$asan_build/python" --calls "${LEAK_CALLS:-10500}" ;;
    life)
      need_build
      run_part life "process life cycle" "$python" "$root/tests/reliability/life_cycle.py" \
        --module-dir "$build/python" --exits "${EXIT_RUNS:-100}" \
        --blocking-exits "${BLOCKING_EXIT_RUNS:-1000}" --forks "${FORK_CHILDREN:-20}" ;;
    bursts)
      need_build
      run_part bursts "cancelled bursts" "$python" "$root/tests/reliability/bursts.py" \
        --module-dir "$build/python" --runs "${BURST_RUNS:-200}" ;;
    *)
      echo "reliability.sh: unknown part '$part'" >&2; exit 2 ;;
  esac
done

echo
[[ -n "${REPORT:-}" ]] && write_report "$REPORT"
((${#failed[@]})) && echo "reliability: FAILED: ${failed[*]}"
echo "reliability: $((${#summary[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
