#!/usr/bin/env bash
# Instructions per frame of the whole frame path at full load (the port of
# BM_FullLoadReceive), under valgrind's callgrind: repeatable on a loaded machine,
# where times are not. Usage: bench/frame_path.sh [BUILD_DIR] [SLICES]
# (default build/release, 200 slices of 1 ms). Prints frames and instructions per frame.
set -euo pipefail
build_dir="${1:-build/release}"
slices="${2:-200}"
program="$build_dir/bin/full_load_count"
[[ -x "$program" ]] || { echo "frame_path.sh: $program not built" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "frame_path.sh: valgrind not installed" >&2; exit 1; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --dump-instr=no --callgrind-out-file="$out/cg.%p" \
  "$program" "$slices" >"$out/count.txt" 2>"$out/valgrind.log" || { cat "$out/valgrind.log" >&2; exit 1; }
dump="$(grep -l '^desc: Trigger: Client Request: full_load' "$out"/cg.*)"
total="$(awk '/^totals: / { print $2 }' "$dump")"
read -r _ _ frames <"$out/count.txt"
awk -v t="$total" -v f="$frames" 'BEGIN { printf "frames %d instructions/frame %.0f\n", f, t / f }'
