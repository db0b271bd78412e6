#!/usr/bin/env bash
# Runs the test suites under the sanitizers, each in a build directory of
# its own:
#
#   asan   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan): the
#          core tests (ctest, leak checking on), then the pytest suite
#          against the module of that build
#   tsan   ThreadSanitizer (build-tsan): the core tests (ctest)
#
#   bash tools/sanitize.sh [asan|tsan|all]      (default: all)
#
# ASAN_BUILD_DIR / TSAN_BUILD_DIR choose the build directories; PYTEST_ARGS
# is passed to pytest (e.g. "-k hostile"). Every phase prints its time.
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
#     allocator is not fork-safe (a child inherits its lock held and
#     hangs); RuntimeTest.ChildAfterForkGetsAFreshRuntime and the pytest
#     fork test (test_forked_children_connect_and_call)
#   - the check that the module needs only libc, libstdc++ and libpython
#     (the sanitized module needs libasan and libubsan too)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-all}"
asan_build="${ASAN_BUILD_DIR:-$root/build-asan}"
tsan_build="${TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${JOBS:-$(nproc)}"

case "$mode" in asan|tsan|all) ;; *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;; esac

phase_start=0
phase() { phase_start=$SECONDS; echo "== $*"; }
phase_done() { echo "   ($((SECONDS - phase_start)) s)"; }

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

if [[ "$mode" == asan || "$mode" == all ]]; then
  phase "ASan+UBSan: build ($asan_build)"
  BUILD_DIR="$asan_build" CMAKE_ARGS="-DPELORIN_SANITIZE=address,undefined" bash "$root/tools/build.sh"
  phase_done

  phase "ASan+UBSan: core tests (ctest)"
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1" \
    LSAN_OPTIONS="suppressions=$root/tests/reliability/lsan_core.supp:print_suppressions=0" \
    ctest --test-dir "$asan_build" --output-on-failure -j "$jobs" --timeout 600 \
    -E 'RuntimeTest.ChildAfterForkGetsAFreshRuntime'
  phase_done

  phase "ASan+UBSan: Python tests (pytest, libasan preloaded)"
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
  # shellcheck disable=SC2086
  (cd "$root" && LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:strict_string_checks=1" \
    PELORIN_BUILD_DIR="$asan_build" "$root/.venv/bin/python" -m pytest -q -p no:cacheprovider \
    -k "not test_forked_children_connect_and_call and not test_depends_only_on_the_c_and_cxx_runtimes_and_python" \
    tests/python ${PYTEST_ARGS:-})
  phase_done
fi

if [[ "$mode" == tsan || "$mode" == all ]]; then
  phase "TSan: build ($tsan_build)"
  # The module is not built: an uninstrumented interpreter can't host it.
  BUILD_DIR="$tsan_build" CMAKE_ARGS="-DPELORIN_SANITIZE=thread -DPELORIN_BUILD_MODULE=OFF" bash "$root/tools/build.sh"
  phase_done

  phase "TSan: core tests (ctest)"
  # ThreadSanitizer refuses to start threads in a child forked from a
  # process with threads, which is what the fork test does.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/reliability/tsan.supp" \
    ctest --test-dir "$tsan_build" --output-on-failure -j "$jobs" --timeout 900 \
    -E 'RuntimeTest.ChildAfterForkGetsAFreshRuntime'
  phase_done
fi
