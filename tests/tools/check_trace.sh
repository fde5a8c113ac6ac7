#!/usr/bin/env bash
# check_trace.sh MODE RUNNER WORK: traces of vorncan-sim read by tools written elsewhere.
#   run        makes the traces in WORK: the default run (10000 frames of the test
#              program, and the attempts of port 1 alone on its pulled cable: ACK
#              errors with its counters, its warning and its error-passive state), and
#              a run with unacknowledged attempts (an answer from port 1 that no node
#              at its rate acknowledges), and a run with bus errors (a bit inverted,
#              the wire held dominant: scenarios/error_frames.toml); the last two and
#              a short run of the test program with each log line's direction
#   can-utils  log2long and log2asc read the candump logs
#   python-can can.LogReader reads them
#   tshark     tshark decodes the pcapng captures
# A reader that is not installed skips its check (exit 77) with a message.
set -uo pipefail
mode="$1" runner="$2" work="$3"
python=/usr/bin/python3  # Debian's python3-can is installed for the system interpreter
scenarios="$(cd "$(dirname "$0")" && pwd)/scenarios"

# A run that went wrong must not fill the disk or run for ever.
ulimit -f 1000000
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

# The frame count the runner reported for a trace file, and its error frames: those
# of errors on the wire and those of state changes together, as the log holds both.
summary_count() {  # FILE [SUMMARY]
  sed -En "s#^trace      $1: ([0-9]+) frames?, ([0-9]+) error frames?, ([0-9]+) state changes?\$#\1 \2 \3#p" \
    "${2:-${work}/errors.err}" | { read -r frames errors states && echo "${frames} $((errors + states))"; }
}

case "${mode}" in
  run)
    rm -rf "${work}" && mkdir -p "${work}" || fail "cannot make ${work}"
    # The traces start at the wall clock of the run by default.
    date +%s >"${work}/run.start"
    timeout 300 "${runner}" --trace="${work}/run.log" --pcap="${work}/run.pcap" >"${work}/run.out" 2>"${work}/run.err" ||
      { cat "${work}/run.err"; fail "the default run failed"; }
    date +%s >"${work}/run.end"
    grep -Eq "^trace      ${work}/run.log: 10000 frames, [1-9][0-9]* error frames?, [1-9][0-9]* state changes?$" "${work}/run.err" ||
      { cat "${work}/run.err"; fail "no trace summary"; }
    # A remote request replayed at the rate of port 2, which runs at 500 kbit/s: the
    # monitor's answer from port 1 at 1 Mbit/s finds no node to acknowledge it and is
    # repeated until the monitor ends, after the next frame (of higher priority, so it
    # wins the bus from the repeats) has been played.
    printf '(5.000000) can0 321#R2\n(5.010000) can0 100#AA\n' >"${work}/remote.log"
    timeout 120 "${runner}" --peer-rate=500 --replay="${work}/remote.log" --trace="${work}/errors.log" \
      --trace-direction --pcap="${work}/errors.pcap" >"${work}/errors.out" 2>"${work}/errors.err" ||
      { cat "${work}/errors.err"; fail "the run with unacknowledged answers failed"; }
    grep -Eq "^trace      ${work}/errors.log: 2 frames, [1-9][0-9]* error frames?, [0-9]+ state changes?$" "${work}/errors.err" ||
      { cat "${work}/errors.err"; fail "no error frames traced"; }
    timeout 120 "${runner}" --scenario="${scenarios}/error_frames.toml" --trace="${work}/bus.log" --trace-direction --pcap="${work}/bus.pcap" \
      >"${work}/bus.out" 2>"${work}/bus.err" || { cat "${work}/bus.err"; fail "the run with bus errors failed"; }
    # The two bus errors are error frames as the bus's load line counts them; the four
    # changes of error state they cause are counted apart.
    grep -q "^load b0 .*, 2 error frames$" "${work}/bus.err" &&
      grep -q "^trace      ${work}/bus.log: 5 frames, 2 error frames, 4 state changes$" "${work}/bus.err" &&
      grep -q "^pcap       ${work}/bus.pcap: 5 frames, 2 error frames, 4 state changes$" "${work}/bus.err" ||
      { cat "${work}/bus.err"; fail "the bus errors and state changes not traced and counted apart"; }
    # Port 1's frames, each transmitted by a VORN-CAN port.
    timeout 120 "${runner}" --no-pull --frames=5 --trace="${work}/own.log" --trace-direction >/dev/null 2>"${work}/own.err" ||
      { cat "${work}/own.err"; fail "the run with the direction field failed"; }
    echo "traces written"
    ;;

  can-utils)
    command -v log2long >/dev/null && command -v log2asc >/dev/null || skip "can-utils (log2long, log2asc) not installed"
    read -r _ run_errors < <(summary_count "${work}/run.log" "${work}/run.err")
    log2long <"${work}/run.log" >"${work}/run.long" || fail "log2long failed"
    [[ $(grep -vc 'ERRORFRAME' "${work}/run.long") -eq 10000 ]] || fail "log2long gave $(grep -vc 'ERRORFRAME' "${work}/run.long") frames, not 10000"
    [[ $(grep -c 'ERRORFRAME' "${work}/run.long") -eq ${run_errors} ]] || fail "log2long gave another count of error frames than ${run_errors}"
    # rxtest's first attempt, made before port 2 has seen the bus free after leaving
    # reset mode: an ACK error with the counter at 8. Then port 1 alone on its pulled
    # cable: ACK errors (on transmission, in the ACK slot) whose transmit counter
    # (data[6]) climbs by 8 to 128 and stays; the warning at 96 and error passive at 128
    # as controller error frames on the way.
    awk 'function hex(s,  i, v) { for (i = 1; i <= length(s); i++) v = 16 * v + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return v }
         /ERRORFRAME/ { id = $3; c = hex($11)
           if (id == "200002A8") { if ($7 != "80" || $8 != "19") bad = "ACK details " $0
                                    n++; want = n == 1 ? 8 : (n <= 17 ? 8 * (n - 1) : 128); if (c != want) bad = "counter " c " not " want }
           else if (id == "20000204") states = states " " $6 ":" c
           else bad = "unexpected " $0 }
         END { if (states != " 08:96 20:128") bad = bad " states" states; if (bad != "") { print bad; exit 1 } }' \
      "${work}/run.long" || fail "the pulled port's error frames are not what it went through"
    want='^\([0-9]{10}\.[0-9]{6}\)  b0       678   \[8\]  01 02 03 04 05 06 07 08 '
    [[ $(grep -Ec "${want}" "${work}/run.long") -eq 10000 ]] || { head -3 "${work}/run.long"; fail "log2long decoded other frames"; }
    # The first timestamp is the end of the first attempt's error frame, shortly after
    # the run began at the wall clock.
    first="$(head -1 "${work}/run.long" | sed -n 's/^(\([0-9]*\)\.[0-9]*).*/\1/p')"
    [[ -n "${first}" && ${first} -ge $(cat "${work}/run.start") && ${first} -le $(cat "${work}/run.end") ]] ||
      fail "first timestamp $(head -1 "${work}/run.long") is not the time of the run"
    log2asc -I "${work}/run.log" -O "${work}/run.asc" b0 || fail "log2asc failed"
    [[ $(grep -c 'Rx   d 8 01 02 03 04 05 06 07 08' "${work}/run.asc") -eq 10000 ]] || fail "log2asc decoded other frames"
    # One header for the whole log: log2asc takes a start at 0 s for no start at all.
    [[ $(grep -c '^date ' "${work}/run.asc") -eq 1 ]] || fail "log2asc wrote $(grep -c '^date ' "${work}/run.asc") headers"

    read -r frames errors < <(summary_count "${work}/errors.log")
    log2long <"${work}/errors.log" >"${work}/errors.long" || fail "log2long failed on the error trace"
    [[ $(grep -c 'ERRORFRAME' "${work}/errors.long") -eq ${errors} ]] || fail "log2long saw another count of error frames than ${errors}"
    grep -Eq '^\([0-9.]+\)  b0       321   \[2\]  remote request' "${work}/errors.long" || fail "no remote frame"
    grep -Eq '^\([0-9.]+\)  b0       100   \[1\]  AA ' "${work}/errors.long" || fail "no data frame"
    [[ $(grep -vc 'ERRORFRAME' "${work}/errors.long") -eq ${frames} ]] || fail "frame count differs"
    # The bus errors: the peer's bit error on transmission (0x81) in the data field
    # (0x0A), without counters (class 0x200 clear: a scripted peer keeps none); in the hold, two receivers' warnings (0x04) at the bit they reach the
    # limit, then, when the hold's error frame ends, a receiver's stuff error (0x04) in
    # identifier bits 28..21 (0x02) with its receive counter; their return to error
    # active (0x40).
    log2long <"${work}/bus.log" >"${work}/bus.long" || fail "log2long failed on the bus errors"
    got="$(grep ERRORFRAME "${work}/bus.long" | awk '{ print $3, $5, $6, $7, $8, $11, $12 }' | tr '\n' ';')"
    [[ "${got}" == "20000088 00 00 81 0A 00 00;20000204 00 04 00 00 00 61;20000204 00 04 00 00 00 61;20000288 00 00 04 02 00 61;20000204 00 40 00 00 00 5F;20000204 00 40 00 00 00 5F;" ]] ||
      fail "log2long decoded other bus errors: ${got}"
    # The direction field: log2asc writes Tx for port 1's own frames, Rx for the
    # replay's; log2long reads the lines as without it.
    log2asc -I "${work}/own.log" -O "${work}/own.asc" b0 || fail "log2asc failed on the direction field"
    [[ $(grep -c ' 678 *Tx   d 8 01 02 03 04 05 06 07 08' "${work}/own.asc") -eq 5 && $(grep -c ' Rx ' "${work}/own.asc") -eq 0 ]] ||
      { cat "${work}/own.asc"; fail "log2asc did not read port 1's frames as transmitted"; }
    log2asc -I "${work}/errors.log" -O "${work}/errors.asc" b0 || fail "log2asc failed on the error trace"
    [[ $(grep -Ec ' (321|100) +Rx ' "${work}/errors.asc") -eq 2 && $(grep -c ' Tx ' "${work}/errors.asc") -eq 0 ]] ||
      { cat "${work}/errors.asc"; fail "log2asc did not read the replay's frames as received"; }
    echo "can-utils read $(wc -l <"${work}/run.long") and $(wc -l <"${work}/errors.long") lines"
    ;;

  python-can)
    "${python}" -c 'import can' 2>/dev/null || skip "python-can (Debian python3-can) not installed for ${python}"
    read -r frames errors < <(summary_count "${work}/errors.log")
    read -r _ run_errors < <(summary_count "${work}/run.log" "${work}/run.err")
    "${python}" - "${work}" "${frames}" "${errors}" "${run_errors}" <<'PY' || fail "python-can check failed"
import sys, can
work, frames, errors, run_errors = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
start, end = (int(open(f"{work}/run.{name}").read()) for name in ("start", "end"))
everything = list(can.LogReader(f"{work}/run.log"))
# python-can takes only error frames of the bus-error class as error frames; the
# others (a controller's state) come through as 29-bit frames without the error flag.
state = [m for m in everything if not m.is_error_frame and m.is_extended_id and m.arbitration_id == 0x204]
msgs = [m for m in everything if not m.is_error_frame and m not in state]
assert len(msgs) == 10000, len(msgs)
# Port 1 alone on its pulled cable: an ACK error for every attempt (python-can keeps
# no details of those), its warning and error-passive states with the counter.
ack = [m for m in everything if m.is_error_frame]
assert len(ack) + len(state) == run_errors, (len(ack), len(state), run_errors)
assert [(m.data[1], m.data[6]) for m in state] == [(0x08, 96), (0x20, 128)], state
for m in msgs:
    assert (m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.is_error_frame, m.dlc) == (0x678, False, False, False, 8), m
    assert bytes(m.data) == bytes(range(1, 9)) and m.channel == "b0", m
stamps = [m.timestamp for m in msgs]
assert stamps == sorted(stamps) and start <= stamps[0] <= end + 1, (start, stamps[:3], end)
first = next(line for line in open(f"{work}/run.log") if " b0 678#" in line)
assert abs(float(first[1:first.index(")")]) - stamps[0]) < 1e-9, (first, stamps[0])

msgs = list(can.LogReader(f"{work}/errors.log"))
got = [m for m in msgs if not m.is_error_frame and not (m.is_extended_id and m.arbitration_id == 0x204)]
assert len(msgs) - len(got) == errors and len(got) == frames, (len(msgs), frames, errors)
assert (got[0].arbitration_id, got[0].is_remote_frame, got[0].dlc) == (0x321, True, 2), got[0]
assert (got[1].arbitration_id, bytes(got[1].data)) == (0x100, b"\xaa"), got[1]
# The direction field: the replay's frames and port 1's changes of state received
# (python-can keeps no direction for an error frame of the bus-error class); port
# 1's own frames transmitted.
assert [m.is_rx for m in got] == [True, True], got
states = [m for m in msgs if not m.is_error_frame and m.is_extended_id]
assert states and all(m.is_rx for m in states), states
own = [m for m in can.LogReader(f"{work}/own.log") if not m.is_error_frame]
assert len(own) == 5 and not any(m.is_rx for m in own), own

# The bus errors: two of the bus-error class, four controller states after them.
msgs = list(can.LogReader(f"{work}/bus.log"))
assert [m.is_error_frame for m in msgs if m.is_error_frame or m.is_extended_id] == [True, False, False, True, False, False], msgs
assert [m.data[1] for m in msgs if not m.is_error_frame and m.is_extended_id] == [0x04, 0x04, 0x40, 0x40], msgs
print(f"python-can {can.__version__} read {10000} frames and {errors} error frames")
PY
    ;;

  tshark)
    command -v tshark >/dev/null || skip "tshark not installed"
    fields=(-T fields -E separator=, -e frame.interface_name -e frame.time_epoch -e can.id -e can.len -e can.flags.xtd
            -e can.flags.rtr -e can.flags.err -e data.data -e frame.comment -e frame.packet_flags_direction)
    tshark -r "${work}/run.pcap" -Y 'can.flags.err == 0' "${fields[@]}" >"${work}/run.tshark" 2>"${work}/tshark.err" || { cat "${work}/tshark.err"; fail "tshark failed"; }
    [[ $(wc -l <"${work}/run.tshark") -eq 10000 ]] || fail "tshark decoded $(wc -l <"${work}/run.tshark") frames, not 10000"
    # The pulled port's error frames: ACK errors, its warning and error-passive states.
    read -r _ run_errors < <(summary_count "${work}/run.log" "${work}/run.err")
    tshark -r "${work}/run.pcap" -Y 'can.flags.err == 1' -T fields -E separator=, -e can.err.ack -e can.err.ctrl.tx_warning \
      -e can.err.ctrl.tx_passive -e frame.comment -e frame.packet_flags_direction >"${work}/run.errors.tshark" 2>"${work}/tshark.err" || { cat "${work}/tshark.err"; fail "tshark failed on error frames"; }
    # Each packet's comment names port 1, its flags the direction: its attempts
    # outbound (2), its changes of state inbound (1).
    [[ $(grep -Ec '^1,,,port 0\.1,(0x0*)?2$' "${work}/run.errors.tshark") -eq $((run_errors - 2)) ]] &&
      [[ $(grep -Ec '^0,1,0,port 0\.1,(0x0*)?1$' "${work}/run.errors.tshark") -eq 1 ]] &&
      [[ $(grep -Ec '^0,0,1,port 0\.1,(0x0*)?1$' "${work}/run.errors.tshark") -eq 1 ]] ||
      { sort "${work}/run.errors.tshark" | uniq -c; fail "tshark decoded other error frames than ${run_errors} (ACK errors, a warning, error passive)"; }
    # On interface b0: identifier 0x678 (tshark prints it in decimal), 8 bytes, no
    # flags, data 01..08, sent by port 1 (outbound).
    [[ $(grep -Ec '^b0,[0-9.]+,1656,8,0,0,0,0102030405060708,port 0\.1,(0x0*)?2$' "${work}/run.tshark") -eq 10000 ]] ||
      { head -3 "${work}/run.tshark"; fail "tshark decoded other frames"; }
    # The same instants as the frames of the candump log, which holds them to the
    # microsecond.
    cmp -s <(cut -d, -f2 "${work}/run.tshark" | sed 's/^\([0-9]*\.[0-9]\{6\}\).*/\1/') \
      <(grep -v ' 2[0-9A-F]\{7\}#' "${work}/run.log" | sed 's/^(\([0-9.]*\)).*/\1/') ||
      fail "pcap and log timestamps differ"

    read -r frames errors < <(summary_count "${work}/errors.log")
    tshark -r "${work}/errors.pcap" -T fields -E separator=, -e can.flags.err -e can.err.ack -e can.err.prot.type.tx \
      -e can.err.prot.location -e can.id -e can.flags.rtr -e can.len -e frame.comment -e frame.packet_flags_direction \
      >"${work}/errors.tshark" 2>"${work}/tshark.err" ||
      { cat "${work}/tshark.err"; fail "tshark failed on the error capture"; }
    # Every error frame an ACK error, but for the sender's warning and error passive.
    # The ACK errors are port 1's attempts (outbound), the frames the replay's (inbound).
    [[ $(grep -Ec '^1,1,1,(25|0x19),.*,port 0\.1,(0x0*)?2$' "${work}/errors.tshark") -eq $((errors - 2)) ]] ||
      { sort "${work}/errors.tshark" | uniq -c; fail "tshark saw another count of port 1's ACK error frames than ${errors} - 2"; }
    grep -Eq '^0,,,[^,]*,801,1,2,replay,(0x0*)?1$' "${work}/errors.tshark" || { sort "${work}/errors.tshark" | uniq -c; fail "no remote frame 0x321 from the replay"; }
    [[ $(grep -c '^0,' "${work}/errors.tshark") -eq ${frames} ]] || fail "frame count differs"
    # The bus errors: bit error on transmission in the data field, two receive
    # warnings during the hold, the hold's stuff error on reception in identifier bits
    # 28..21, then two returns to error active.
    tshark -r "${work}/bus.pcap" -Y 'can.flags.err == 1' -T fields -E separator=, -e can.err.prot.type.bit \
      -e can.err.prot.type.stuff -e can.err.prot.type.tx -e can.err.prot.location -e can.err.ctrl.rx_warning \
      -e can.err.ctrl.active >"${work}/bus.tshark" 2>"${work}/tshark.err" || { cat "${work}/tshark.err"; fail "tshark failed on the bus errors"; }
    [[ "$(tr '\n' ';' <"${work}/bus.tshark")" =~ ^1,0,1,(10|0x0a),,\;,,,,1,0\;,,,,1,0\;0,1,0,(2|0x02),,\;,,,,0,1\;,,,,0,1\;$ ]] ||
      { cat "${work}/bus.tshark"; fail "tshark decoded other bus errors"; }
    # Who each record came from, all inbound (no VORN-CAN port sent here): the peer's
    # frames and its bit error, the two receivers' warnings, the hold's stuff error as
    # port 1 detected it, their returns to error active.
    tshark -r "${work}/bus.pcap" -T fields -e frame.comment -e frame.packet_flags_direction >"${work}/bus.from" 2>"${work}/tshark.err" ||
      { cat "${work}/tshark.err"; fail "tshark failed on the senders"; }
    [[ "$(sed -E 's/\t(0x0*)?1$//' "${work}/bus.from" | tr '\n' ';')" == "peer ecu;peer ecu;peer ecu;peer ecu;port 0.1;port 0.2;port 0.1;peer ecu;port 0.1;port 0.2;peer ecu;" ]] ||
      { cat "${work}/bus.from"; fail "tshark read other senders or directions"; }
    echo "$(tshark -v | head -1) decoded 10000 frames and ${errors} error frames"
    ;;
  *)
    fail "unknown mode ${mode}"
    ;;
esac
