#!/usr/bin/env bash
# The main job on a fresh machine: builds the runner and runs the test program
# against the default simulated machine. Arguments go to the runner. Configuring and
# building stay quiet when they succeed; when one fails, its output goes to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
log="$(mktemp)"
trap 'rm -f "${log}"' EXIT
quietly() {
  if ! "$@" >"${log}" 2>&1; then
    cat "${log}" >&2
    echo "run-main.sh: $* failed" >&2
    exit 1
  fi
}
scripts/install-deps.sh build
quietly cmake --preset default
quietly cmake --build --preset default -j "$(nproc)"
rm -f "${log}"
trap - EXIT
exec build/default/bin/vorncan-sim "$@"
