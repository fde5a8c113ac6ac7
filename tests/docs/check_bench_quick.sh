#!/usr/bin/env bash
# check_bench_quick.sh SOURCE_DIR: runs the quick form of bench/run_all.sh that the
# performance page shows, as written there, from the source tree, and checks that the
# script ran to its end and that every part of its table has its figures. The figures
# themselves are not judged (the run is one of each, on a machine shared with the
# suite), except the register accesses, which are counted, not timed.
set -uo pipefail
cd "$1" || exit 1
fail() { echo "FAIL: $*"; exit 1; }
page=docs/PERFORMANCE.md
command="$(grep -m1 -E '^([A-Z_]+=[^ ]+ )+bench/run_all\.sh$' "${page}")" ||
  fail "${page} shows no quick form of bench/run_all.sh"
echo "running: ${command}"
out="$(mktemp)"
trap 'rm -f "${out}"' EXIT
bash -c "${command}" >"${out}" || { cat "${out}"; fail "'${command}' ended with status $?"; }
cat "${out}"
for part in "1. Register accesses per operation" "2. CPU cost per operation" "3. The simulator" \
  "4. Scale: the whole simulator's CPU per frame" "Targets"; do
  grep -qF "${part}" "${out}" || fail "the table has no part '${part}'"
done
! grep -qF "(no results)" "${out}" || fail "a part of the table has no results"
grep -qE '^\[met\] register accesses equal to the floor on all 14 paths' "${out}" ||
  fail "the register accesses are not all at their floor"
targets="$(grep -cE '^\[(met|NOT met)\] ' "${out}")"
[[ "${targets}" -ge 9 ]] || fail "only ${targets} targets judged"
echo "bench/run_all.sh ran as the page shows and printed the whole table"
