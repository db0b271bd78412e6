#!/usr/bin/env bash
# Runs the test suites under the sanitizers, each in a build directory of
# its own:
#
#   asan       AddressSanitizer + UndefinedBehaviorSanitizer (build-asan):
#              the core tests (ctest, leak checking on), then the pytest
#              suite against the module of that build
#   asan-core  the same without the module and the pytest suite
#   asan-build only builds what `asan` tests (the leak run of
#              tools/reliability.sh uses its module)
#   tsan       ThreadSanitizer (build-tsan): the core tests (ctest)
#
#   bash tools/sanitize.sh [asan|asan-core|asan-build|tsan|all]  (default: all)
#
# ASAN_BUILD_DIR / TSAN_BUILD_DIR choose the build directories; PYTEST_ARGS
# is passed to pytest (e.g. "-k hostile"). Every phase prints its time; a
# failed test phase doesn't stop the later ones, and the exit status is 0
# only when all passed.
#
# The Python interpreter is not built with ASan, so the sanitized module
# can't bring the ASan runtime in by itself (the runtime must come first
# in the process): the pytest run preloads libasan (LD_PRELOAD), with
# libstdc++ right behind it (otherwise ASan finds no real __cxa_throw to
# forward to, since the interpreter itself doesn't load libstdc++, and the
# first C++ exception aborts the process). PYTHONMALLOC=malloc puts Python
# objects into ASan's heap too, so a reference released too early shows as
# a use after free. Leak checking is off for the interpreter
# (detect_leaks=0): CPython keeps much of what it allocated until the
# process ends; tools/reliability.sh has the leak run that counts our
# allocations under LeakSanitizer.
#
# Left out under ASan, each for a reason of the sanitizer's, not ours:
#   - forking while runtime threads start or allocate: this libasan's
#     allocator is not fork-safe (a child inherits the lock of one of its
#     size classes held by a thread that the child doesn't have, and hangs
#     in its first malloc of that size; seen in gdb as
#     SizeClassAllocator64::GetFromAllocator waiting in
#     __sanitizer::Mutex::Lock); RuntimeTest.ChildAfterForkGetsAFreshRuntime
#     and the pytest fork tests (test_forked_children_connect_and_call,
#     test_forked_child_uses_the_bridge_while_the_parent_is_busy). The
#     regular build runs them in the test command, and tools/reliability.sh
#     forks 20 children of a busy process.
#   - the check that the module needs only libc, libstdc++ and libpython
#     (the sanitized module needs libasan and libubsan too)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-all}"
asan_build="${ASAN_BUILD_DIR:-$root/build-asan}"
tsan_build="${TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${JOBS:-$(nproc)}"

case "$mode" in asan|asan-core|asan-build|tsan|all) ;; *) echo "usage: $0 [asan|asan-core|asan-build|tsan|all]" >&2; exit 2 ;; esac

# A failed build stops the run; a failed test phase is counted and the
# next phase runs all the same.
failed=()
phase_start=0
phase() { phase_start=$SECONDS; echo "== $*"; }
phase_done() { echo "   ($((SECONDS - phase_start)) s)"; }
ran=0
# Each test phase's output is also kept in a log, so that a failure's
# report can be shown again at the very end, where a CI log's tail shows it.
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
failed_logs=()
run_tests() {
  local name="$1"; shift
  ran=$((ran + 1))
  phase "$name"
  local log="$logs/$ran.log"
  if ! "$@" 2>&1 | tee "$log"; then
    failed+=("$name")
    failed_logs+=("$log")
  fi
  phase_done
}

# A failed phase's report: the sanitizer's own first report (when one
# stopped the process, pytest prints no summary), then the output's end.
show_failure() {
  local name="$1" log="$2"
  echo "---- $name: what failed"
  grep -n -m1 -E 'ERROR: (Address|Leak|Thread)Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$log" >/dev/null &&
    grep -A 60 -m1 -E 'ERROR: (Address|Leak|Thread)Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$log"
  echo "---- $name: the last lines of its output"
  tail -n 80 "$log"
}

# The sanitizer builds are compiled with -Og -g1 instead of the usual -O2 -g:
# every check stays and stack traces keep their file and line, and the
# Beast/Asio-heavy sources compile about four times faster under
# ASan+UBSan (85 s -> 19 s for the client test on this machine).
sanitizer_build() {
  local dir="$1" sanitizers="$2" module="$3"
  local launcher=()
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  PATH="$root/.venv/bin:$PATH" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" -DPython3_EXECUTABLE="$root/.venv/bin/python" \
    -DPELORIN_SANITIZE="$sanitizers" -DPELORIN_BUILD_MODULE="$module" "${launcher[@]}" >/dev/null
  PATH="$root/.venv/bin:$PATH" cmake --build "$dir" -j "$jobs"
}

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"

asan_pytest() {
  # shellcheck disable=SC2086
  (cd "$root" && LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:strict_string_checks=1" \
    PELORIN_BUILD_DIR="$asan_build" "$root/.venv/bin/python" -m pytest -q -p no:cacheprovider \
    -k "not test_forked_children_connect_and_call and not test_forked_child_uses_the_bridge_while_the_parent_is_busy \
        and not test_depends_only_on_the_c_and_cxx_runtimes_and_python" \
    tests/python ${PYTEST_ARGS:-})
}

if [[ "$mode" == asan* || "$mode" == all ]]; then
  phase "ASan+UBSan: build ($asan_build)"
  module=ON
  [[ "$mode" == asan-core ]] && module=OFF
  sanitizer_build "$asan_build" address,undefined "$module"
  phase_done
  [[ "$mode" == asan-build ]] && exit 0

  run_tests "ASan+UBSan: core tests (ctest)" \
    env ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1" \
    LSAN_OPTIONS="suppressions=$root/tests/reliability/lsan_core.supp:print_suppressions=0" \
    ctest --test-dir "$asan_build" --output-on-failure -j "$jobs" --timeout 600 \
    -E 'RuntimeTest.ChildAfterForkGetsAFreshRuntime'

  [[ "$mode" == asan-core ]] || run_tests "ASan+UBSan: Python tests (pytest, libasan preloaded)" asan_pytest
fi

if [[ "$mode" == tsan || "$mode" == all ]]; then
  phase "TSan: build ($tsan_build)"
  # The module is not built: an uninstrumented interpreter can't host it.
  sanitizer_build "$tsan_build" thread OFF
  phase_done

  # ThreadSanitizer refuses to start threads in a child forked from a
  # process with threads, which is what the fork test does.
  run_tests "TSan: core tests (ctest)" \
    env TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/reliability/tsan.supp" \
    ctest --test-dir "$tsan_build" --output-on-failure -j "$jobs" --timeout 900 \
    -E 'RuntimeTest.ChildAfterForkGetsAFreshRuntime'
fi

for i in "${!failed[@]}"; do show_failure "${failed[$i]}" "${failed_logs[$i]}"; done
((${#failed[@]})) && echo "sanitize: FAILED: ${failed[*]}"
echo "sanitize: $((ran - ${#failed[@]})) passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
