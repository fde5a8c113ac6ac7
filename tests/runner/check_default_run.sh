#!/usr/bin/env bash
# Runs vorncan-sim with no arguments and checks what the main job shows: the console on
# stdout byte for byte (the total time is checked to the count by the runner tests),
# the summary on stderr, exit status 0. IDLE_SENDS is the test program's failure phase
# as built (34464; shorter in the sanitizer builds).
# Usage: check_default_run.sh RUNNER [IDLE_SENDS]
set -uo pipefail
runner="$1"
idle_sends="${2:-34464}"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

"${runner}" >"${work}/out" 2>"${work}/err"
rc=$?
if [[ ${rc} -ne 0 ]]; then
  echo "vorncan-sim exited with ${rc}"; cat "${work}/err"; exit 1
fi

total="$(sed -n 's/^Total Time: \([1-9][0-9]*\) $/\1/p' "${work}/out")"
if [[ -z "${total}" ]]; then
  echo "no total time in the console:"; cat -A "${work}/out"; exit 1
fi
printf '%s\n' \
  '**********VORN-CAN Receive Test!**********' \
  'VORN-CAN Board Number 0:' \
  'BaudRate 1 Mbps:' \
  $'Start to send and receive...\r' \
  "Test 10000 Msg Cnt:Send OK: 10000 , Send Error: ${idle_sends} " \
  'Rece OK: 0 , Rece Error: 0 ' \
  "Total Time: ${total} " >"${work}/expected"
if ! cmp -s "${work}/expected" "${work}/out"; then
  echo "unexpected console:"; diff <(cat -A "${work}/expected") <(cat -A "${work}/out"); exit 1
fi

status=0
for line in \
  '^bus b0     10000 frames, [0-9]+ unacknowledged attempts$' \
  '^cable      board 0 port 1 pulled at [0-9]+\.[0-9]{6} s$' \
  '^ring       board 0 port 1: 0 frames waiting, 0 dropped$' \
  '^ring       board 0 port 2: 999 frames waiting, 9001 dropped$' \
  '^interrupts 10000 routine calls$' \
  '^time       [0-9]+\.[0-9]{6} s virtual, [0-9.]+ s wall$' \
  '^VORNCAN_RTX resident \(1 board\), stopped by the runner$' \
  '^rxtest     exit code 0$'; do
  if ! grep -Eq "${line}" "${work}/err"; then
    echo "summary lacks a line matching ${line}"; status=1
  fi
done
if [[ ${status} -ne 0 ]]; then
  cat "${work}/err"
fi
exit ${status}
