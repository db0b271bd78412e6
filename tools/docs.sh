#!/usr/bin/env bash
# Builds the documentation site (docs/, Sphinx) into ${BUILD_DIR:-build}/docs/html
# from the built package: autodoc imports the module from the build's python/.
# Warnings are errors. DOCS_NO_BUILD=1 skips building the module first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [[ -z "${DOCS_NO_BUILD:-}" ]]; then
  BUILD_DIR="$build" BUILD_TARGETS=pelorin_remote bash "$root/tools/build.sh"
fi
rm -rf "$build/docs/doctrees"
PELORIN_BUILD_DIR="$build" "$root/.venv/bin/python" -m sphinx -W --keep-going -n -q \
  -b html -d "$build/docs/doctrees" "$root/docs" "$build/docs/html"
echo "docs: $build/docs/html/index.html"
