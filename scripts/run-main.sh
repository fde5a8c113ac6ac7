#!/usr/bin/env bash
# The main job on a fresh machine: builds the runner and the two images it runs, then
# runs the test program against the default simulated machine. Arguments go to the
# runner. Only the runner's console goes to stdout: the package installer's output, a
# line on what is being built and, when a step fails, its output go to stderr.
# Configuring and building stay quiet when they succeed.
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
# The main job runs these three; the rest of the preset is the tests and benchmarks.
targets=(vorncan-sim VORNCAN_RTX rxtest)
scripts/install-deps.sh build >&2
quietly cmake --preset default
echo "run-main.sh: building ${targets[*]} in build/default" >&2
quietly cmake --build --preset default -j "$(nproc)" --target "${targets[@]}"
rm -f "${log}"
trap - EXIT
exec build/default/bin/vorncan-sim "$@"
