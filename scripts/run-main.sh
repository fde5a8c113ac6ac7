#!/usr/bin/env bash
# The main job on a fresh machine: builds the runner and runs the test program
# against the default simulated machine. Arguments go to the runner.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
exec build/default/bin/vorncan-sim "$@"
