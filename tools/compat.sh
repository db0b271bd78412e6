#!/usr/bin/env bash
# Compatibility check: for each CPython 3.9 to 3.13 found under pyenv
# (${PYENV_ROOT:-~/.pyenv}/versions, the newest patch release of each), builds
# the extension module for that interpreter (the module target only, in a
# build directory of its own next to the main one, <build>-compat-<version>,
# so that ccache serves the core library from the main build), imports it and runs a connect and a failed connect
# against a gateway on loopback (tools/compat_check.py). Prints which
# interpreters ran; fails if any of them failed. Without such interpreters
# it says so and succeeds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_prefix="${BUILD_DIR:-$root/build}-compat"
build_type="${BUILD_TYPE:-RelWithDebInfo}"
versions_dir="${PYENV_ROOT:-$HOME/.pyenv}/versions"
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
PATH="$root/.venv/bin:$PATH"

ran=() failed=()
for minor in 9 10 11 12 13; do
  interpreter=""
  for dir in $(ls -d "$versions_dir"/3."$minor".* 2>/dev/null | sort -V); do
    [[ -x "$dir/bin/python3.$minor" ]] && interpreter="$dir/bin/python3.$minor"
  done
  [[ -n "$interpreter" ]] || continue
  version="$("$interpreter" -c 'import platform; print(platform.python_version())')"
  build="$build_prefix-$version"
  log="$build/compat.log"
  mkdir -p "$build"
  started=$SECONDS
  if cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
        -DPython3_EXECUTABLE="$interpreter" -DPELORIN_BUILD_TESTS=OFF "${launcher[@]}" >"$log" 2>&1 &&
     cmake --build "$build" --target pelorin_remote -j "${JOBS:-$(nproc)}" >>"$log" 2>&1 &&
     PYTHONPATH="$build/python" timeout 60 "$interpreter" "$root/tools/compat_check.py" >>"$log" 2>&1; then
    echo "compat: CPython $version: ok ($((SECONDS - started)) s)"
    ran+=("$version")
  else
    echo "compat: CPython $version: FAILED ($((SECONDS - started)) s); log $log:"
    tail -n 30 "$log"
    failed+=("$version")
  fi
done

if ((${#ran[@]} + ${#failed[@]} == 0)); then
  echo "compat: no CPython 3.9 to 3.13 found under $versions_dir; nothing to check"
  exit 0
fi
echo "compat: ran on ${ran[*]:-none}${failed[*]:+; failed on ${failed[*]}}"
((${#failed[@]} == 0))
