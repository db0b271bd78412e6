#!/usr/bin/env bash
# Configures and builds the core library, its tests and the extension module
# into ${BUILD_DIR:-build} for the project's virtual environment.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
build_type="${BUILD_TYPE:-RelWithDebInfo}"
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
PATH="$root/.venv/bin:$PATH"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DPython3_EXECUTABLE="$root/.venv/bin/python" "${launcher[@]}" ${CMAKE_ARGS:-} >/dev/null
# BUILD_TARGETS limits the build to those targets (the demo needs only pelorin_remote).
cmake --build "$build" -j "${JOBS:-$(nproc)}" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
