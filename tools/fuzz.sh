#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/*_fuzz.cpp) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer in a build directory of their own, and runs
# each for a bounded time.
#
#   bash tools/fuzz.sh [seconds per target, default 60]
#
# FUZZ_BUILD_DIR chooses the build directory (default build-fuzz). Findings
# are written to <build>/fuzz-artifacts; the corpus grows in <build>/fuzz-corpus.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
cxx="${FUZZ_CXX:-clang++-14}"
command -v "$cxx" >/dev/null || { echo "fuzz.sh: $cxx not found (install clang-14 and libclang-rt-14-dev)" >&2; exit 1; }

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
PATH="$root/.venv/bin:$PATH"
# The libraries get coverage instrumentation and the sanitizers too, so the
# fuzzer sees into the code under test, not only into the target.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  -DPELORIN_FUZZ=ON -DPELORIN_BUILD_TESTS=OFF -DPELORIN_BUILD_MODULE=OFF >/dev/null

targets=()
for source in "$root"/tests/fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"

# libFuzzer's own output (every new coverage point) goes to a log per target;
# what is printed is the figures of each run, and the log's end when a
# target finds something. A finding's input is in the artifacts directory:
# copy it into tests/fuzz/regressions/<target>/ and ctest replays it from then on.
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
failed=()
for target in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$target"
  log="$build/fuzz-logs/$target.log"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/tests/fuzz/corpus/$target" ] && seeds=("$root/tests/fuzz/corpus/$target")
  [ -d "$root/tests/fuzz/regressions/$target" ] && seeds+=("$root/tests/fuzz/regressions/$target")
  if UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/fuzz-artifacts/" -print_final_stats=1 -print_funcs=0 \
    "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    status=passed
  else
    status=FAILED
    failed+=("$target")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  units=$(grep -o 'corp: [0-9]*' "$log" | tail -1)
  echo "$target: $status, ${runs:-?} executions in ${seconds} s (${speed:-?}/s), ${cov:-cov: ?}, ${units:-corp: ?} inputs"
  if [[ $status == FAILED ]]; then
    tail -n 60 "$log"
    echo "(whole log: $log; inputs found: $build/fuzz-artifacts/)"
  fi
done
((${#failed[@]} == 0)) || { echo "fuzz.sh: findings in ${failed[*]}" >&2; exit 1; }
