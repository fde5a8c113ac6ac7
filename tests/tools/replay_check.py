"""A candump log written by someone else's tooling is replayed and received by the
library (the monitor, which prints what port 2 receives) with matching fields, in
order and with the log's spacing; the monitor's lines are stamped as the run's trace
stamps the same frames, from a given --trace-start and from the default (the wall
clock).

Usage: replay_check.py python-can|asc2log VORNCAN_SIM WORK_DIR
  python-can  the log comes from python-can's CanutilsLogWriter
  asc2log     the log is converted by can-utils' asc2log from an ASC file
"""
import os
import re
import shutil
import subprocess
import sys
import time

from sim_process import skip

# (seconds after the first, extended, identifier, remote, length, data)
FRAMES = [
    (0.000, False, 0x123, False, 3, [0x11, 0x22, 0x33]),
    (0.010, True, 0x1ABCDEF0, False, 8, [1, 2, 3, 4, 5, 6, 7, 8]),
    (0.020, False, 0x7FF, True, 4, []),
    (0.030, True, 0x00012345, True, 2, []),
    (0.250, False, 0x000, False, 0, []),
    (1.500, True, 0x00000001, False, 1, [0xFF]),
]
START = 1000.0  # the log's own clock; the replay counts from its first line
TRACE_START = 5000  # --trace-start of the first run


def monitor_lines(stdout):
    """The monitor's candump lines: (seconds, identifier, data) in order."""
    received = []
    for line in stdout.splitlines():
        match = re.match(r"^\((\d+\.\d{6})\) port2 ([0-9A-F]+)#(\S*)$", line)
        assert match, f"not a candump line on stdout: {line!r}"
        received.append((float(match.group(1)), match.group(2), match.group(3)))
    return received


def same_stamps_as_trace(received, trace):
    """Each frame port 2 received is stamped within microseconds of the trace's stamp:
    the controller takes it at the sixth bit of end of frame, four bit times before the
    end of intermission that the trace stamps, and the routine stamps it after its
    register reads; both stamps are cut to the microsecond. The window allows four bit
    times down to 250 kbit/s."""
    traced = []
    for line in trace.splitlines():
        match = re.match(r"^\((\d+\.\d{6})\) b0 ([0-9A-F]+)#(\S*)$", line)
        assert match, f"not a candump line in the trace: {line!r}"
        traced.append((float(match.group(1)), match.group(2), match.group(3)))
    assert [f[1:] for f in received] == [f[1:] for f in traced], (received, traced)
    for (got, name, _), (on_bus, _, _) in zip(received, traced):
        assert -0.00002 <= got - on_bus < 0.0001, (name, got, on_bus)


def write_with_python_can(path):
    try:
        import can
    except ImportError:
        skip(f"python-can (Debian python3-can) is not installed for {sys.executable}")
    writer = can.CanutilsLogWriter(path, channel="can0")
    for at, extended, ident, remote, length, data in FRAMES:
        writer.on_message_received(can.Message(timestamp=START + at, arbitration_id=ident, is_extended_id=extended,
                                               is_remote_frame=remote, dlc=length, data=data))
    writer.stop()
    # python-can writes remote frames without their length.
    return False


def write_with_asc2log(path):
    if shutil.which("asc2log") is None:
        skip("can-utils (asc2log) is not installed")
    asc = path + ".asc"
    with open(asc, "w") as out:
        out.write("date Mon Dec 21 10:00:00.000 am 2026\nbase hex  timestamps absolute\nno internal events logged\n")
        for at, extended, ident, remote, length, data in FRAMES:
            name = f"{ident:X}x" if extended else f"{ident:X}"
            body = f"r {length}" if remote else f"d {length} " + " ".join(f"{b:02X}" for b in data)
            out.write(f"{START + at:11.6f} 1  {name:<15} Rx   {body.strip()}\n")
    subprocess.run(["asc2log", "-I", asc, "-O", path], check=True, stderr=subprocess.DEVNULL)
    return True


def read_with_python_can(path):
    import can
    return len(list(can.LogReader(path)))


def read_with_log2long(path):
    out = subprocess.run(["log2long"], stdin=open(path), capture_output=True, text=True, check=True).stdout
    return len([line for line in out.splitlines() if re.match(r"^\(\d+\.\d{6}\)  port2 ", line)])


def main():
    mode, runner, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    log = os.path.join(work, f"{mode}.log")
    remote_lengths = {"python-can": write_with_python_can, "asc2log": write_with_asc2log}[mode](log)
    text = open(log).read()
    assert text.count("\n") >= len(FRAMES) - 1, text

    trace = os.path.join(work, f"{mode}.trace.log")
    run = subprocess.run([runner, f"--replay={log}", f"--trace={trace}", f"--trace-start={TRACE_START}"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "line skipped" not in run.stderr, run.stderr
    assert f"{len(FRAMES)} of {len(FRAMES)} frames sent" in run.stderr, run.stderr

    # stdout is a pure candump log (the monitor's own lines go to stderr), which the
    # tool that wrote the input reads back.
    received = monitor_lines(run.stdout)
    assert "vorncan-sim: monitor: board 0 port 1 at 1 Mbit/s, port 2 at 1 Mbit/s" in run.stderr, run.stderr
    output = os.path.join(work, f"{mode}.received.log")
    with open(output, "w") as out:
        out.write(run.stdout)
    read_back = {"python-can": read_with_python_can, "asc2log": read_with_log2long}[mode](output)
    assert read_back == len(received), (read_back, len(received))
    expected = []
    for at, extended, ident, remote, length, data in FRAMES:
        name = f"{ident:08X}" if extended else f"{ident:03X}"
        if remote:
            shown = length if remote_lengths else 0
            expected.append((at, name, f"R{shown}"))
            # The monitor answers from port 1 with as many bytes 01, 02, ...; port 2 hears it.
            expected.append((None, name, "".join(f"{b:02X}" for b in range(1, shown + 1))))
        else:
            expected.append((at, name, "".join(f"{b:02X}" for b in data)))
    assert [(n, d) for _, n, d in received] == [(n, d) for _, n, d in expected], (received, expected)

    # Timed as in the log, counted from the start of the run (the trace start): a frame
    # goes no earlier than its time and is stamped once received, well within half a
    # millisecond at 1 Mbit/s (the first waits for the controllers' set-up as well).
    for (got, name, _), (want, _, _) in zip(received, expected):
        if want is not None:
            assert 0 <= got - TRACE_START - want < 0.0005, (name, got, want)
    same_stamps_as_trace(received, open(trace).read())

    # With the default start, the wall clock, the monitor's lines still agree with the
    # trace, and carry the date of the run.
    if mode == "python-can":
        before = time.time()
        run = subprocess.run([runner, f"--replay={log}", f"--trace={trace}"], capture_output=True, text=True,
                             timeout=120)
        after = time.time()
        assert run.returncode == 0, run.stderr
        received = monitor_lines(run.stdout)
        assert before <= received[0][0] <= after + FRAMES[-1][0] + 1, (before, received[0], after)
        same_stamps_as_trace(received, open(trace).read())
    print(f"{mode}: {len(FRAMES)} logged frames replayed and received in order with their spacing")


if __name__ == "__main__":
    main()
