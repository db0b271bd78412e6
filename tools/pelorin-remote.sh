#!/usr/bin/env bash
# pelorin-remote from the checkout, without installing: the package built in
# ${BUILD_DIR:-build}/python (tools/build.sh). Arguments as for the installed command, e.g.
#   PELORIN_TOKEN=... bash tools/pelorin-remote.sh --url ws://127.0.0.1:8080 info
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" \
  exec "$root/.venv/bin/python" -m pelorin_remote "$@"
