#!/usr/bin/env bash
# The main job on the shipped images against the host build: the CPU seconds (user
# plus system) of PAIRS interleaved pairs, the host build's run and the images' run
# back to back (their order swapped every other pair, so a change in the machine's
# load falls on both halves alike), the median of each, and the images' speed as a
# share of the host build's (host median / images median), judged against 0.5.
#
# Usage: bench/image_ratio.sh
#   BUILD_DIR  the build to time (default build/default, the one the README runs;
#              its tests build the images into rtss-images/bin)
#   PAIRS      interleaved pairs (default 7)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build/default}"
pairs="${PAIRS:-7}"
runner="$build_dir/bin/vorncan-sim"
[[ -x "$runner" ]] || { echo "no $runner: build the ${build_dir#build/} preset first" >&2; exit 1; }

cpu() {  # the CPU seconds of one main job; its arguments the runner's
  local out
  out="$(mktemp)"
  TIMEFORMAT='%3U %3S'
  { time "$runner" "$@" >/dev/null 2>&1; } 2>"$out"
  awk '{ printf "%.3f\n", $1 + $2 }' "$out"
  rm -f "$out"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

"$runner" --images=rtss --duration=0.001 >/dev/null 2>&1 ||
  { echo "the images do not run: ctest --preset default -R rtss_images_build builds them" >&2; exit 1; }
host=()
images=()
for n in $(seq "$pairs"); do
  if (( n % 2 )); then
    host+=("$(cpu)"); images+=("$(cpu --images=rtss)")
  else
    images+=("$(cpu --images=rtss)"); host+=("$(cpu)")
  fi
done
h="$(printf '%s\n' "${host[@]}" | median)"
i="$(printf '%s\n' "${images[@]}" | median)"
echo "main job, CPU seconds, median of $pairs interleaved pairs:"
echo "  host build  $h s   (${host[*]})"
echo "  images      $i s   (${images[*]})"
awk -v h="$h" -v i="$i" 'BEGIN {
  r = h / i
  printf "[%s] images at %.2fx the host build'"'"'s speed (goal: at least 0.50x)\n", (r >= 0.5 ? "met" : "NOT met"), r
}'
