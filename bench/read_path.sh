#!/usr/bin/env bash
# Instructions per simulated register read, under valgrind's callgrind, against the
# floor (bench/read_path/). Usage: bench/read_path.sh [BUILD_DIR] [READS]
# Prints: instructions per read of the simulator, of the floor, and their ratio.
set -euo pipefail
build_dir="${1:-build/release}"
reads="${2:-200000}"
command -v valgrind >/dev/null || { echo "read_path.sh: valgrind not installed" >&2; exit 1; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
count() {  # PROGRAM -> instructions per read
  valgrind --tool=callgrind --dump-instr=no --callgrind-out-file="$out/$1.%p" \
    "$build_dir/bin/$1" "$reads" >"$out/$1.txt" 2>"$out/$1.log" || { cat "$out/$1.log" >&2; exit 1; }
  local dump
  dump="$(grep -l '^desc: Trigger: Client Request: reads' "$out/$1".*)"
  awk -v n="$reads" '/^totals: / { printf "%.1f\n", $2 / n }' "$dump"
}
sim="$(count read_path_count)"
floor="$(count read_floor_count)"
awk -v s="$sim" -v f="$floor" 'BEGIN { printf "simulator %s floor %s ratio %.2f\n", s, f, s / f }'
