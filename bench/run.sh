#!/usr/bin/env bash
# The benchmark command:
#
#   bash bench/run.sh [--quick] [--no-pin] [--clients A,B,C,E,D] [--loops asyncio,uvloop] [--budget SECONDS] [--tls]
#                     [--scenarios latency,throughput,connect,memory,loaded,one-connection]
#
# Installs the benchmark's Python packages into .venv, builds the extension
# module (Release, as `pip install .` builds it), the benchmark gateway and
# the native client D, then runs clients A (pelorin_remote), B (websockets),
# C (aiohttp) and E (picows) under asyncio and uvloop, and D, against the
# gateway on loopback, each in its own process. On a machine with two or more
# CPUs the clients run on the first and the gateway on the second; then A, E
# and D (as --clients and --loops allow) run the latency and the throughput at
# 1, 8, 64 and 256 connections again with nothing pinned, both free to use
# every CPU (not with --no-pin, where nothing is pinned in the first place).
# Then, with nothing pinned, A, E and B under each loop in two scenarios that
# applications meet: "loaded", 64 connections with about 20 µs of Python
# work on the event loop after each result; and "one-connection", 64 callers
# on one connection against the gateway started with --delay-ms 2 (each
# request answered 2 ms after it arrived), A once as by default (one request
# at a time) and once as A64 with max_in_flight=64. --scenarios chooses among
# them all (every chosen client is checked first in any case).
# Bounded to about 5 minutes (--budget); --quick uses small counts.
# Client A0, run when --clients names it, is A with keep-alive pings off.
#
# Among the figures: the client's CPU time and its context switches (all its
# threads, voluntary and involuntary) per call at 64 connections.
# Prints the markdown table, then a smaller "Unpinned" one, and writes
# bench/results/latest.md, latest.json (raw figures, the unpinned ones under
# "unpinned") and throughput.png (pinned throughput against connections).
# --tls runs the same over wss://: the gateway serves TLS with a certificate
# made for the run, every client verifies it; the results go to
# latest-tls.md, latest-tls.json and throughput-tls.png.
# The two application scenarios, the unpinned table and the targets that
# concern them also go to bench/results/scenarios.md and scenarios.json
# (scenarios-tls.* with --tls); a run of those two alone
# (--scenarios loaded,one-connection) writes only these.
# Builds into ${BUILD_DIR:-build-bench}, with ${JOBS:-all CPUs} compile jobs.
# Not part of the test command.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"

bash "$root/tools/setup.sh"
stamp="$root/.venv/.bench-requirements.stamp"
if [[ ! -f "$stamp" ]] || ! cmp -s "$root/bench/requirements.txt" "$stamp"; then
  "$root/.venv/bin/python" -m pip install -q --disable-pip-version-check -r "$root/bench/requirements.txt"
  cp "$root/bench/requirements.txt" "$stamp"
fi

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
PATH="$root/.venv/bin:$PATH"
jobs="${JOBS:-$(nproc)}"  # JOBS=1 beside other builds
echo "bench: building the module, the gateway and the native client into $build" >&2
cmake -S "$root" -B "$build/module" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELORIN_BUILD_TESTS=OFF \
  -DPython3_EXECUTABLE="$root/.venv/bin/python" "${launcher[@]}" -Wno-author >/dev/null
module_dir="$build/module/python"
if ! cmake --build "$build/module" -j "$jobs" --target pelorin_remote; then
  echo "bench: the module does not build; client A is left out" >&2
  module_dir=""
fi
cmake -S "$root/bench" -B "$build/native" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" -Wno-author >/dev/null
cmake --build "$build/native" -j "$jobs"

# 1,000 open connections need as many descriptors in the client and the gateway.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
revision="$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)"
exec "$root/.venv/bin/python" "$root/bench/run.py" \
  --native-dir "$build/native" --module-dir "$module_dir" --module-revision "$revision" "$@"
