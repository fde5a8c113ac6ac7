#!/usr/bin/env bash
# Runs vorncan-sim as the main job does, plus --stats, and checks what it shows: the
# console on stdout byte for byte (the total time is checked to the count by the
# runner tests), the summary on stderr, the same figures in the statistics JSON, exit
# status 0.
# IDLE_SENDS is the test program's failure phase as built (34464; shorter in the
# sanitizer builds). Usage: check_default_run.sh RUNNER [IDLE_SENDS]
set -uo pipefail
runner="$1"
idle_sends="${2:-34464}"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

"${runner}" --stats="${work}/stats.json" >"${work}/out" 2>"${work}/err"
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
  '^load b0    [0-9]+\.[0-9]{2} % of 1 Mbit/s, 1 error frame$' \
  '^cable      board 0 port 1 pulled at [0-9]+\.[0-9]{6} s$' \
  '^ring       board 0 port 1: 0 frames waiting, 0 dropped$' \
  '^ring       board 0 port 2: 999 frames waiting, 9001 dropped$' \
  '^port       board 0 port 1: 10000 sent, 0 received, TXERR 128, RXERR 0, error-passive, 0 cleared$' \
  '^port       board 0 port 2: 0 sent, 10000 received, TXERR 0, RXERR 0, error-active, 0 cleared$' \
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

# The same run as figures a script can assert on.
python3 - "${work}/stats.json" "${work}/err" <<'PY' || status=1
import json, re, sys
stats = json.load(open(sys.argv[1]))
summary = open(sys.argv[2]).read()
(bus,) = stats["buses"]
assert (bus["name"], bus["bitRate"], bus["frames"], bus["errorFrames"]) == ("b0", 1000000, 10000, 1), bus
unacked = int(re.search(r"^bus b0     10000 frames, (\d+) unacknowledged", summary, re.M).group(1))
assert bus["unacknowledgedAttempts"] == unacked, (bus, unacked)
# 10000 frames of some 120 bit times each (start of frame to intermission) over the
# run: 87.5 s, about 1.4 %, as shipped; far more with the failure phase shortened.
bits_per_frame = bus["loadPercent"] / 100 * stats["virtualSeconds"] * 1e6 / 10000
assert 110 < bits_per_frame < 135, (bus, stats["virtualSeconds"])
one, two = stats["ports"]
expected_one = dict(board=0, port=1, framesSent=10000, framesReceived=0, txErrors=128, rxErrors=0,
                    errorState="error-passive", fifoOverruns=0, ringFill=0, ringDropped=0, ringCleared=0)
expected_two = dict(board=0, port=2, framesSent=0, framesReceived=10000, txErrors=0, rxErrors=0,
                    errorState="error-active", fifoOverruns=0, ringFill=999, ringDropped=9001, ringCleared=0)
assert one == expected_one, one
assert two == expected_two, two
assert stats["client"] == dict(name="rxtest", started=True, exitCode=0, stoppedBy=None), stats["client"]
assert stats["library"]["resident"] and stats["library"]["boards"] == 1, stats["library"]
assert stats["interrupts"] == 10000, stats
pulled = float(re.search(r"^cable      board 0 port 1 pulled at ([0-9.]+) s$", summary, re.M).group(1))
assert abs(stats["cablePulledAt"] - pulled) < 1e-6, (stats["cablePulledAt"], pulled)
virtual = float(re.search(r"^time       ([0-9.]+) s virtual", summary, re.M).group(1))
assert abs(stats["virtualSeconds"] - virtual) < 1e-6, (stats["virtualSeconds"], virtual)
PY
exit ${status}
