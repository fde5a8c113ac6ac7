#!/usr/bin/env bash
# check_replay_input.sh RUNNER WORK: outside input to --replay is checked line by line:
# bad lines are reported with their number and skipped, the good ones are played; a
# log that cannot be read or holds no good line is refused before the run.
set -uo pipefail
runner="$1" work="$2"
ulimit -f 100000
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "${work}" && mkdir -p "${work}" || fail "cannot make ${work}"

printf '%s\n' '(1.000000) can0 123#11' '(1.1) can0 800#11' 'junk' '(1.2) can0 123#112233445566778899' \
  '(1.3) can0 00000456#R3' >"${work}/mixed.log"
timeout 60 "${runner}" --replay="${work}/mixed.log" --trace-start=0 >"${work}/out" 2>"${work}/err" || { cat "${work}/err"; fail "run failed"; }
for line in \
  "vorncan-sim: ${work}/mixed.log:2: line skipped: standard identifier above 7FF" \
  "vorncan-sim: ${work}/mixed.log:3: line skipped: not (TIME) IFACE ID#DATA" \
  "vorncan-sim: ${work}/mixed.log:4: line skipped: more than 8 data bytes" \
  "replay     ${work}/mixed.log: 2 of 2 frames sent, 0 unacknowledged attempts; 3 lines skipped, 0 error frames not replayed"; do
  grep -qxF "${line}" "${work}/err" || { cat "${work}/err"; fail "stderr lacks: ${line}"; }
done
grep -Eq '^\(0000000000\.[0-9]{6}\) port2 123#11$' "${work}/out" || fail "first frame not received"
grep -Eq '^\(0000000000\.3[0-9]{5}\) port2 00000456#R3$' "${work}/out" || fail "remote frame not received at 0.3 s"

# A 1-port board: the monitor listens, and answers, on its one port.
timeout 60 "${runner}" --ports=1 --replay="${work}/mixed.log" --trace-start=0 >"${work}/out1" 2>"${work}/err1" ||
  { cat "${work}/err1"; fail "the run on a 1-port board failed"; }
grep -Eq '^\(0000000000\.[0-9]{6}\) port1 123#11$' "${work}/out1" || { cat "${work}/out1"; fail "port 1 received nothing"; }
grep -qF "2 of 2 frames sent" "${work}/err1" || { cat "${work}/err1"; fail "not every frame was sent"; }

printf 'nothing\nto see\n' >"${work}/bad.log"
timeout 60 "${runner}" --replay="${work}/bad.log" >/dev/null 2>"${work}/err"
[[ $? -eq 2 ]] || fail "a log without a good line was not refused"
grep -qF "has no good line; nothing to replay" "${work}/err" || fail "no reason given"
timeout 60 "${runner}" --replay="${work}/missing.log" >/dev/null 2>"${work}/err"
[[ $? -eq 2 ]] || fail "a missing log was not refused"
grep -qF "cannot read ${work}/missing.log" "${work}/err" || fail "no reason given"
timeout 60 "${runner}" --trace=/nonexistent/dir/t.log >/dev/null 2>"${work}/err"
[[ $? -eq 2 ]] || fail "an unwritable trace was not refused"
echo "bad lines reported and skipped; unusable files refused"
