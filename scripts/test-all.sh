#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, then
# configures, builds and runs every test in the default, asan and tsan presets.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

jobs="$(nproc)"
for preset in ${VORNCAN_PRESETS:-default asan tsan}; do
  echo "=== ${preset}"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}" -j "${jobs}"
done
