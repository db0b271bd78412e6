#!/usr/bin/env bash
# Installation check: `pip install .` from this checkout into a throwaway
# virtual environment, then: the package imports there, its type information
# is installed and found by mypy, the console script pelorin-remote is
# installed and runs, and the installed shared object is stripped, needs no
# library beyond the C and C++ runtimes and exports only its init function.
# The CMake build directory is kept between runs (and compiles go through
# ccache), so a rerun only relinks what changed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
wheel_build="${WHEEL_BUILD_DIR:-$build-wheel}"
started=$SECONDS

module=("$build"/python/pelorin_remote/_native*.so)
if [[ ! -e "${module[0]}" ]]; then
  echo "install check: SKIPPED: no built module in $build/python"
  exit 0
fi

venv="$(mktemp -d)"
trap 'rm -rf "$venv"' EXIT
# Without its own pip (ensurepip takes long): the project's pip installs into it.
"$root/.venv/bin/python" -m venv --without-pip "$venv"

# cmake and ninja from the project's tools; the build backend pinned as in
# requirements-dev.txt (the constraint reaches pip's isolated build env).
export PATH="$root/.venv/bin:$PATH" PIP_CONSTRAINT="$root/requirements-dev.txt"
pip_args=(-q --disable-pip-version-check -C "build-dir=$wheel_build")
# Same compiler, build type and ccache setup as tools/build.sh, so that the
# wheel's compiles are cache hits of the build that the tests just used
# (a user's `pip install .` builds Release; packaging is the same).
pip_args+=(-C "cmake.build-type=${BUILD_TYPE:-RelWithDebInfo}")
compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
if [[ -n "$compiler" ]]; then
  pip_args+=(-C "cmake.define.CMAKE_CXX_COMPILER=$compiler")
fi
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  pip_args+=(-C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "[$((SECONDS - started)) s] == pip install . into a throwaway venv (CMake build dir $wheel_build)"
"$root/.venv/bin/python" -m pip --python "$venv/bin/python" install "${pip_args[@]}" "$root"
unset PIP_CONSTRAINT

passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { echo "install check: FAILED: $*"; failed=$((failed + 1)); }

# Imported from outside the checkout, so only the installed copy can be found.
site="$(cd / && "$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
so=("$site"/pelorin_remote/_native*.so)
echo "[$((SECONDS - started)) s] == installed: ${so[0]#"$site"/}"
(cd / && "$venv/bin/python" -c '
import pelorin_remote
assert pelorin_remote.__file__.startswith("'"$site"'"), pelorin_remote.__file__
# The first three names as they always were; every later one is there too.
assert pelorin_remote.__all__[:3] == ["connect", "Pelorin", "PelorinError"], pelorin_remote.__all__
assert all(hasattr(pelorin_remote, name) for name in pelorin_remote.__all__), pelorin_remote.__all__
') && pass || fail "the installed module does not import as expected"

# The package's Python files, the native part's stub and the typed marker.
for file in $(cd "$root/src/python" && find pelorin_remote -name '*.py' -o -name '*.pyi' -o -name py.typed); do
  cmp -s "$root/src/python/$file" "$site/$file" && pass || fail "$file is not installed as it is in src/python"
done
# The pytest plugin beside the package, and the entry point that names it.
cmp -s "$root/src/python/pelorin_remote_pytest.py" "$site/pelorin_remote_pytest.py" \
  && pass || fail "pelorin_remote_pytest.py is not installed beside the package"
(cd / && "$venv/bin/python" -c '
from importlib.metadata import entry_points
[plugin] = [e for e in entry_points(group="pytest11") if e.name == "pelorin_remote"]
assert plugin.value == "pelorin_remote_pytest", plugin
') && pass || fail "the pytest11 entry point pelorin_remote does not name pelorin_remote_pytest"
probe="$venv/probe.py"
cat >"$probe" <<'PY'
import pelorin_remote
reveal_type(pelorin_remote.connect("ws://127.0.0.1:1", "token"))
PY
revealed="$(cd "$venv" && MYPY_CACHE_DIR="$wheel_build/mypy-cache" "$root/.venv/bin/python" -m mypy \
  --strict --python-executable "$venv/bin/python" "$probe" 2>&1)" || true
grep -q 'Revealed type is "pelorin_remote._connecting.Connecting"' <<<"$revealed" \
  && pass || fail "mypy does not find the installed stub: $revealed"

# The command-line tool: the console script runs the installed entry module
# (from outside the checkout, with nothing on PYTHONPATH).
if [[ -x "$venv/bin/pelorin-remote" ]]; then
  pass
  help="$(cd / && env -u PYTHONPATH "$venv/bin/pelorin-remote" --help 2>&1)" \
    && grep -q '^usage: pelorin-remote ' <<<"$help" && pass || fail "pelorin-remote --help fails: $help"
  usage_status=0
  (cd / && env -u PYTHONPATH -u PELORIN_URL -u PELORIN_TOKEN "$venv/bin/pelorin-remote" info >/dev/null 2>&1) \
    || usage_status=$?
  ((usage_status == 2)) && pass || fail "pelorin-remote without a URL exits with $usage_status, not 2"
else
  fail "the console script pelorin-remote is not installed in $venv/bin"
fi

# Stripped: no symbol table, no debug sections (pyproject.toml: install.strip).
sections="$(readelf -S "${so[0]}" | grep -Eo '\.(symtab|debug_[a-z_]+)' | sort -u || true)"
[[ -z "$sections" ]] && pass || fail "the installed module is not stripped: $(echo $sections)"

# Dynamic dependencies: libc, libstdc++ and libpython, plus what g++ links as
# parts of those runtimes: libm and libgcc_s, and glibc's dynamic loader
# ld-linux, which provides __tls_get_addr for thread-local variables. No
# libssl or libcrypto: OpenSSL is linked in statically, its symbols hidden
# (the export check below), so that it never meets the interpreter's own.
needed="$(readelf -d "${so[0]}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
echo "[$((SECONDS - started)) s] == needed libraries: $(echo $needed)"
unexpected="$(grep -Ev '^(libc\.so\.6|ld-linux-x86-64\.so\.2|libstdc\+\+\.so\.6|libm\.so\.6|libgcc_s\.so\.1|libpython3\.[0-9]+\.so(\.[0-9.]+)*)$' <<<"$needed" || true)"
[[ -z "$unexpected" ]] && pass || fail "unexpected library dependencies: $(echo $unexpected)"
search_path="$(readelf -d "${so[0]}" | grep -E '\((RPATH|RUNPATH)\)' || true)"
[[ -z "$search_path" ]] && pass || fail "the module carries a library search path: $search_path"

exported="$(nm -D --defined-only "${so[0]}" | awk '{print $NF}')"
echo "[$((SECONDS - started)) s] == exported symbols: $(echo $exported)"
[[ "$exported" == "PyInit__native" ]] && pass || fail "the native part exports more than PyInit__native"

echo "install check took $((SECONDS - started)) s"
echo "install-check: $passed passed, $failed failed"
((failed == 0))
