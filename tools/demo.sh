#!/usr/bin/env bash
# The main job: installs what is missing, builds the module, starts the
# simulated gateway on a free loopback port and runs examples/demo.py
# against it. The gateway is stopped on any exit.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
python="$root/.venv/bin/python"

bash "$root/tools/setup.sh"
BUILD_DIR="$build" BUILD_TARGETS=pelorin_remote bash "$root/tools/build.sh"
module=("$build"/python/pelorin_remote/_native*.so)
if [[ ! -e "${module[0]}" ]]; then
  echo "demo: the build made no module in $build/python" >&2
  exit 1
fi

work="$(mktemp -d)"
gateway_pid=""
stop_gateway() {
  local status=$?
  if [[ -n "$gateway_pid" ]] && kill -0 "$gateway_pid" 2>/dev/null; then
    kill -TERM "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  if ((status != 0)) && [[ -s "$work/gateway.log" ]]; then
    echo "== gateway log" >&2
    cat "$work/gateway.log" >&2
  fi
  rm -rf "$work"
}
trap stop_gateway EXIT

# A fresh signing secret per run, handed over in the environment only.
PELORIN_SIM_SECRET="$("$python" -c 'import secrets; print(secrets.token_hex(32))')"
export PELORIN_SIM_SECRET
audience="pelorin-demo"

cd "$root"
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
"$python" -m pelorin_remote.testing --port 0 --audience "$audience" \
  --serial PLR-2041-0007 --version 3.2.1 --name "Demo stage" \
  --script scripts/lights --script scripts/fog=ERROR --project projects/show \
  >"$work/url" 2>"$work/gateway.log" &
gateway_pid=$!

# The gateway prints its URL once it listens.
url=""
for _ in $(seq 100); do
  url="$(head -n 1 "$work/url")"
  [[ -n "$url" ]] && break
  if ! kill -0 "$gateway_pid" 2>/dev/null; then
    cat "$work/gateway.log" >&2
    echo "demo: the simulated gateway did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ -z "$url" ]]; then
  echo "demo: the simulated gateway printed no URL within 10 s" >&2
  exit 1
fi
echo "== simulated gateway at $url"

echo "== examples/demo.py"
"$python" examples/demo.py --url "$url" --audience "$audience"

echo "== gateway log (one line per request)"
cat "$work/gateway.log"
