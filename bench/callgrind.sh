#!/usr/bin/env bash
# Instruction counts per operation over the free window, under valgrind's callgrind:
# repeatable on a noisy machine, where times are not.
# Usage: bench/callgrind.sh [BUILD_DIR] [STEPS]   (default build/release, 20000 steps)
# Prints one line per operation: name, instructions per step, instructions per frame.
set -euo pipefail
build_dir="${1:-build/release}"
steps="${2:-20000}"
program="$build_dir/bin/free_window_count"
[[ -x "$program" ]] || { echo "callgrind.sh: $program not built" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind not installed" >&2; exit 1; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# The counts are zeroed before each operation's loop and dumped after it.
valgrind --tool=callgrind --dump-instr=no --compress-strings=no \
  --callgrind-out-file="$out/cg.%p" "$program" "$steps" >"$out/ops.txt" 2>"$out/valgrind.log" || {
  cat "$out/valgrind.log" >&2
  exit 1
}
# Each dump names its trigger ("Client Request: <name>") and ends with its total.
for dump in "$out"/cg.*.*; do
  name="$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")"
  total="$(sed -n 's/^totals: //p' "$dump" | awk '{print $1}')"
  [[ -n "$name" && -n "$total" ]] && echo "$name $total"
done >"$out/totals.txt"
printf '%-22s %14s %14s\n' operation instr/step instr/frame
while read -r name count frames; do
  total="$(awk -v n="$name" '$1 == n {print $2}' "$out/totals.txt")"
  awk -v n="$name" -v t="$total" -v s="$count" -v f="$frames" \
    'BEGIN { printf "%-22s %14.1f %14.1f\n", n, t / s, t / s / f }'
done <"$out/ops.txt"
