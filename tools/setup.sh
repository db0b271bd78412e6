#!/usr/bin/env bash
# Installs what building and testing need, only where it is missing:
# Debian packages for the C++ side (OpenSSL for wss://, and its command,
# which the tests make certificates with), and the pinned Python tools in .venv.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

debian_packages=(g++ libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libgtest-dev ccache libssl-dev openssl)
missing=()
for p in "${debian_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

python="${PYTHON:-python3}"
venv="$root/.venv"
if [[ ! -x "$venv/bin/python" ]]; then
  echo "setup: creating $venv with $("$python" --version)"
  "$python" -m venv "$venv"
fi
stamp="$venv/.requirements.stamp"
if [[ ! -f "$stamp" ]] || ! cmp -s "$root/requirements-dev.txt" "$stamp"; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$root/requirements-dev.txt"
  cp "$root/requirements-dev.txt" "$stamp"
fi
