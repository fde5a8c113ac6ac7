#!/usr/bin/env bash
# Builds the release preset and runs every performance measurement of the project, then
# prints one table of figures, floors, ratios and targets (bench/report.py).
#
# Usage: bench/run_all.sh
#   BUILD_DIR   build directory (default build/release, the release preset's own)
#   JOBS        parallel build jobs (default 8)
#   REPS        repetitions of the timed benchmarks (default 10; the least disturbed counts)
# The raw results stay in $BUILD_DIR/perf-results.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build/release}"
jobs="${JOBS:-8}"
reps="${REPS:-10}"
results="$build_dir/perf-results"
bin="$build_dir/bin"

echo "building the release preset in $build_dir ..." >&2
mkdir -p "$build_dir"
if ! { cmake --preset release -B "$build_dir" && cmake --build "$build_dir" -j "$jobs"; } >"$build_dir/perf-build.log" 2>&1; then
  tail -30 "$build_dir/perf-build.log" >&2
  exit 1
fi
rm -rf "$results"
mkdir -p "$results"

{
  echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
    "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "system:  $(uname -sr), $(c++ --version | head -1)"
  echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"
  echo "date:    $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
} >"$results/machine.txt"

json() { echo "--benchmark_out=$results/$1 --benchmark_out_format=json"; }
# Runs a program with its console output kept in the results beside its JSON.
run() {
  echo "running $(basename "$1") ..." >&2
  "$@" >"$results/$(basename "$1").log" 2>&1
}

# shellcheck disable=SC2046
run "$bin/access_bench" $(json access.json)
# shellcheck disable=SC2046
run "$bin/free_window_bench" --benchmark_repetitions="$reps" --benchmark_min_time=0.05 \
  --benchmark_enable_random_interleaving=true $(json cpu.json)
if command -v valgrind >/dev/null; then
  echo "running callgrind ..." >&2
  bench/callgrind.sh "$build_dir" >"$results/callgrind.txt"
else
  echo "valgrind not installed: no instruction counts" >&2
fi
# shellcheck disable=SC2046
run "$bin/sim_speed_bench" --benchmark_repetitions=3 $(json sim_speed.json)
# shellcheck disable=SC2046
run "$bin/can_bus_bench" --benchmark_repetitions=3 --benchmark_filter='BM_FullLoadOneMbit$' $(json can_bus.json)

echo "running the default runner scenario 3 times ..." >&2
for _ in 1 2 3; do
  start="$(date +%s.%N)"
  "$bin/vorncan-sim" >"$results/runner.log" 2>&1
  end="$(date +%s.%N)"
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }' >>"$results/runner.txt"
done

if ! /usr/bin/python3 -c 'import can' 2>/dev/null && [[ "$(id -u)" == 0 ]]; then
  echo "installing python3-can ..." >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q python3-can >/dev/null 2>&1 || true
fi
echo "running python-can's virtual bus ..." >&2
/usr/bin/python3 bench/python_can_bench.py >"$results/python_can.txt" || echo "python-can not available" >&2

# shellcheck disable=SC2046
run "$bin/scale_bench" --benchmark_repetitions=3 $(json scale.json)

/usr/bin/python3 bench/report.py "$results"
