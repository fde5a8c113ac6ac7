#!/usr/bin/env bash
# Instructions per simulated register access by the thread that keeps the machine lock,
# under valgrind's callgrind (bench/read_path/access_count.cpp): byte and 32-bit reads
# and writes through the platform's accessors, the registers' own semantics on the
# devices alone, and the difference, the access path's own cost.
# Usage: bench/access_path.sh [BUILD_DIR] [ACCESSES]   (default build/release, 100000)
set -euo pipefail
build_dir="${1:-build/release}"
accesses="${2:-100000}"
program="$build_dir/bin/access_path_count"
[[ -x "$program" ]] || { echo "access_path.sh: $program not built" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "access_path.sh: valgrind not installed" >&2; exit 1; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --dump-instr=no --callgrind-out-file="$out/cg.%p" \
  "$program" "$accesses" >"$out/run.txt" 2>"$out/valgrind.log" || { cat "$out/valgrind.log" >&2; exit 1; }
for dump in "$out"/cg.*.*; do
  name="$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")"
  total="$(sed -n 's/^totals: //p' "$dump" | awk '{print $1}')"
  [[ -n "$name" && -n "$total" ]] && echo "$name $total"
done >"$out/totals.txt"
printf '%-8s %12s %12s %12s\n' access instr/access device path
for access in read8 write8 read32 write32; do
  awk -v a="$access" -v n="$accesses" '
    $1 == a { all = $2 } $1 == "device-" a { device = $2 }
    END { printf "%-8s %12.1f %12.1f %12.1f\n", a, all / n, device / n, (all - device) / n }' "$out/totals.txt"
done
