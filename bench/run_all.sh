#!/usr/bin/env bash
# Builds what the measurements need and runs every performance measurement of the
# project, then prints one table of figures, floors, ratios and targets
# (bench/report.py). Times are medians; comparisons with python-can are taken pair by
# pair, each pair run back to back.
#
# Usage: bench/run_all.sh
#   BUILD_DIR   the benchmarks' build directory (default build/release, the release preset's)
#   PRESET      the preset the benchmarks are built with there (default release)
#   MAIN_DIR    the main job's build, made as the README makes it (default build/default)
#   JOBS        parallel build jobs, and callgrind runs at once (default 8)
#   REPS        repetitions of the timed benchmarks (default 10)
#   PAIRS       simulator/python-can pairs and main-job runs (default 7)
#   RSS_SECONDS the lengths of virtual time of the full-load runs whose peak memory is
#               measured, comma-separated (default 10,300,3600)
# The raw results stay in $BUILD_DIR/perf-results.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build/release}"
preset="${PRESET:-release}"
main_dir="${MAIN_DIR:-build/default}"
jobs="${JOBS:-8}"
reps="${REPS:-10}"
pairs="${PAIRS:-7}"
rss_seconds="${RSS_SECONDS:-10,300,3600}"
results="$build_dir/perf-results"
bin="$build_dir/bin"

build() {  # PRESET DIR
  echo "building the $1 preset in $2 ..." >&2
  mkdir -p "$2"
  if ! { cmake --preset "$1" -B "$2" && cmake --build "$2" -j "$jobs"; } >"$2/perf-build.log" 2>&1; then
    tail -30 "$2/perf-build.log" >&2
    exit 1
  fi
}
build "$preset" "$build_dir"
# The main job is timed as the README's command builds it: the default preset (built
# once when the benchmarks are built the same way in the same place).
if [[ "$preset" != default || "$(realpath -m "$main_dir")" != "$(realpath -m "$build_dir")" ]]; then
  build default "$main_dir"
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
# Wall seconds of a command, its output dropped.
seconds() {
  local start end
  start="$(date +%s.%N)"
  "$@" >/dev/null 2>&1
  end="$(date +%s.%N)"
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
}

# shellcheck disable=SC2046
run "$bin/access_bench" $(json access.json)
# shellcheck disable=SC2046
run "$bin/free_window_bench" --benchmark_repetitions="$reps" --benchmark_min_time=0.05 \
  --benchmark_enable_random_interleaving=true $(json cpu.json)
if command -v valgrind >/dev/null; then
  echo "running callgrind ..." >&2
  bench/callgrind.sh "$build_dir" >"$results/callgrind.txt"
  bench/read_path.sh "$build_dir" >"$results/read_path.txt"
else
  echo "valgrind not installed: no instruction counts" >&2
fi
# shellcheck disable=SC2046
run "$bin/sim_speed_bench" --benchmark_filter='BM_StatusReads' --benchmark_repetitions=3 $(json sim_speed.json)
# What one status poll costs a send: the send and receive at three read costs, whose
# CPU time per frame against polls per frame is a line (bench/report.py).
# shellcheck disable=SC2046
run "$bin/sim_speed_bench" --benchmark_filter='BM_SendReceiveAtReadCost' --benchmark_repetitions=3 \
  --benchmark_min_time=0.2 --benchmark_enable_random_interleaving=true $(json poll_cost.json)
# shellcheck disable=SC2046
run "$bin/can_bus_bench" --benchmark_repetitions=3 --benchmark_filter='BM_FullLoadOneMbit$' $(json can_bus.json)

# Peak memory of runs of the full-load scenario (bench/memory), one process each.
echo "running the full-load scenario for ${rss_seconds//,/, } s of virtual time ..." >&2
# shellcheck disable=SC2086
python3 bench/memory/peak_rss.py "$bin/vorncan-sim" ${rss_seconds//,/ } >"$results/memory.txt"

# The main job as the README runs it; then pinned to one core, alone and beside a busy
# process on that core, pair by pair (every other pair beside first, so that a change
# in the machine's load during the pairs falls on both halves alike).
echo "running the main job $pairs times, then $pairs pairs beside a busy process ..." >&2
core="$(taskset -pc $$ | sed 's/.*[ ,-]//')"  # the last core this script may use
# Each run's wall seconds, and its CPU seconds (user and system), which the machine's
# load moves far less: the load average is kept beside them.
cut -d' ' -f1-3 /proc/loadavg >"$results/runner_load.txt"
for _ in $(seq "$pairs"); do
  TIMEFORMAT='%R %U %S'
  { time "$main_dir/bin/vorncan-sim" >/dev/null 2>&1; } 2>>"$results/runner_times.txt"
  tail -1 "$results/runner_times.txt" | awk '{ print $1 }' >>"$results/runner.txt"
done
beside() {
  taskset -c "$core" sh -c 'while :; do :; done' &
  local busy_pid=$!
  seconds taskset -c "$core" "$main_dir/bin/vorncan-sim"
  kill "$busy_pid"
  wait "$busy_pid" 2>/dev/null || true
}
for n in $(seq "$pairs"); do
  if ((n % 2)); then
    alone="$(seconds taskset -c "$core" "$main_dir/bin/vorncan-sim")"
    shared="$(beside)"
  else
    shared="$(beside)"
    alone="$(seconds taskset -c "$core" "$main_dir/bin/vorncan-sim")"
  fi
  echo "$alone $shared" >>"$results/runner_busy.txt"
done

if ! /usr/bin/python3 -c 'import can' 2>/dev/null && [[ "$(id -u)" == 0 ]]; then
  echo "installing python3-can ..." >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q python3-can >/dev/null 2>&1 || true
fi
# Each pair: the library's send and receive (BM_SendReceive) and the full-load receive,
# then python-can's send and recv, each per CPU second.
echo "running $pairs pairs of the simulator's send and receive and python-can's virtual bus ..." >&2
for n in $(seq "$pairs"); do
  "$bin/sim_speed_bench" --benchmark_filter='BM_FullLoadReceive$|BM_SendReceive/' \
    --benchmark_out="$results/pair-$n.json" --benchmark_out_format=json >/dev/null 2>&1
  /usr/bin/python3 bench/python_can_bench.py >"$results/pair-$n-python.txt" 2>/dev/null || true
done
if command -v valgrind >/dev/null; then
  echo "counting the full-load receive's instructions per frame ..." >&2
  valgrind --tool=callgrind --callgrind-out-file="$results/full_load.callgrind" \
    --toggle-collect='*FullLoadSlice*' "$bin/sim_speed_bench" --benchmark_filter='BM_FullLoadReceiveCounted' \
    --benchmark_out="$results/full_load_counted.json" --benchmark_out_format=json >/dev/null 2>&1
  echo "counting the send and receive's instructions per frame ..." >&2
  valgrind --tool=callgrind --callgrind-out-file="$results/send_receive.callgrind" \
    --toggle-collect='*SendReceiveFrame*' "$bin/sim_speed_bench" --benchmark_filter='BM_SendReceiveCounted' \
    --benchmark_out="$results/send_receive_counted.json" --benchmark_out_format=json >/dev/null 2>&1
fi

# shellcheck disable=SC2046
run "$bin/scale_bench" --benchmark_filter='BM_OutOfStep' --benchmark_repetitions=3 \
  --benchmark_enable_random_interleaving=true $(json scale.json)

# The same scale runs counted in instructions, which the machine's load does not move:
# 1 and 32 ports at each load, at most JOBS at once. Only for the optimised build the
# figures are quoted from (under valgrind they take some six CPU minutes).
if command -v valgrind >/dev/null && [[ "$preset" == release ]]; then
  echo "counting the scale runs' instructions ..." >&2
  jobs_at_once="$jobs"
  for ports in 1 32; do
    for load in 10 50 100; do
      while (($(jobs -rp | wc -l) >= jobs_at_once)); do
        wait -n || true
      done
      valgrind --tool=callgrind --callgrind-out-file="$results/scale-$ports-$load.callgrind" \
        --toggle-collect='*BM_OutOfStep*' "$bin/scale_bench" --benchmark_filter="BM_OutOfStep/$ports/$load/" \
        --benchmark_out="$results/scale-$ports-$load.json" --benchmark_out_format=json >/dev/null 2>&1 &
    done
  done
  wait
fi

/usr/bin/python3 bench/report.py "$results"
