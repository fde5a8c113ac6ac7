"""The slcan gateway's line to its program, read by python-can's slcan interface.

- full load: a replay of back-to-back frames (a fully loaded 1 Mbit/s bus) that starts
  when the reader opens the channel; the default 3 Mbaud line carries every frame, so
  the reader receives each one, in order, though it opened the terminal well before
  its O. A second O (after C) does not start the replay again.
- slow line: the same at 115200 baud loses frames in the adapter's full queue; the
  status flags say so (0x08) and the summary counts them: written + lost = received.
- sessions: a reader that dies (its terminal closed without C) and another that opens
  the terminal later: frames before and after reach their reader, the ones that came
  in between are counted as lost while the terminal was closed, and the run goes on
  until SIGTERM.
- a replay waiting for a channel on a bus that no gateway serves is refused.

Usage: slcan_line.py VORNCAN_SIM WORK_DIR
"""
import os
import re
import signal
import subprocess
import sys
import time

from sim_process import Simulator, skip

try:
    import can
except ImportError:
    skip(f"python-can (Debian python3-can) is not installed for {sys.executable}")

BURST = 2000  # back to back: a quarter of a second of a fully loaded bus
SENTINEL = 0x7FF  # after the burst, once the line has carried what it could


def frame_line(n):
    """Even frames standard, odd ones extended; eight data bytes that hold n."""
    ident = f"{n:03X}" if n % 2 == 0 else f"{0x10000 + n:08X}"
    return f"{ident}#{n:016X}"


def write_burst_log(path):
    with open(path, "w") as f:
        for n in range(BURST):
            f.write(f"(0.000000) can0 {frame_line(n)}\n")
        f.write(f"(1.000000) can0 {SENTINEL:03X}#FF\n")


def number(msg):
    return int.from_bytes(bytes(msg.data), "big")


def receive_until(bus, done, timeout=60.0):
    """Frames until done(frames) or the (wide) timeout; waits for the work, not the clock."""
    got = []
    deadline = time.monotonic() + timeout
    while not done(got) and time.monotonic() < deadline:
        msg = bus.recv(0.2)
        if msg is not None:
            got.append(msg)
    return got


def status_flags(bus):
    """F through python-can's serial port: its answer, Fxx."""
    bus.serialPortOrig.write(b"F\r")
    answer = b""
    deadline = time.monotonic() + 30
    while not answer.endswith(b"\r") and time.monotonic() < deadline:
        answer += bus.serialPortOrig.read(1)
    match = re.fullmatch(rb"F([0-9A-F]{2})\r", answer)
    assert match, answer
    return int(match.group(1), 16)


def to_program(text):
    match = re.search(r"frames to the program at (\d+) baud: (\d+) written, (\d+) lost in the full queue, "
                      r"(\d+) lost while the terminal was closed, (\d+) not read, (\d+) left at the end", text)
    assert match, text
    return tuple(int(n) for n in match.groups())


def check_burst(got, total):
    """The frames of the burst received, each with its fields, in order."""
    numbers = [number(m) for m in got if m.arbitration_id != SENTINEL]
    assert numbers == sorted(set(numbers)), numbers[:20]
    for msg in got:
        if msg.arbitration_id == SENTINEL:
            continue
        n = number(msg)
        assert msg.is_extended_id == (n % 2 == 1), msg
        assert msg.arbitration_id == (n if n % 2 == 0 else 0x10000 + n), msg
        assert msg.dlc == 8, msg
    assert got and got[-1].arbitration_id == SENTINEL, got[-1:]
    return len(numbers)


def full_load(runner, log):
    sim = Simulator(runner, f"--replay={log}", "--replay-start=open")
    bus = None
    try:
        bus = can.Bus(interface="slcan", channel=sim.pty, bitrate=1000000, sleep_after_open=0.5)
        got = receive_until(bus, lambda got: got and got[-1].arbitration_id == SENTINEL)
        assert status_flags(bus) == 0, "no frame lost on the default line"
        # Closing and opening the channel again leaves the replay as it is.
        bus.set_bitrate(1000000)
        bus.open()
        again = receive_until(bus, lambda got: False, timeout=0.5)
    finally:
        if bus is not None:
            bus.shutdown()
    assert sim.wait() == 0, "".join(sim.stderr)
    text = "".join(sim.stderr)
    assert check_burst(got, BURST) == BURST, f"{len(got)} frames received:\n{text}"
    assert again == [], again
    baud, written, lost, closed, unread, left = to_program(text)
    assert (baud, written, lost, closed, unread, left) == (3000000, BURST + 1, 0, 0, 0, 0), text
    assert f"{BURST + 1} of {BURST + 1} frames sent" in text, text
    print(f"full load: python-can {can.__version__} received all {BURST + 1} frames")


def slow_line(runner, log):
    sim = Simulator(runner, f"--replay={log}", "--replay-start=open", "--slcan-baud=115200")
    bus = None
    try:
        bus = can.Bus(interface="slcan", channel=sim.pty, bitrate=1000000, sleep_after_open=0)
        got = receive_until(bus, lambda got: got and got[-1].arbitration_id == SENTINEL)
        flags = status_flags(bus)
    finally:
        if bus is not None:
            bus.shutdown()
    assert sim.wait() == 0, "".join(sim.stderr)
    text = "".join(sim.stderr)
    assert flags & 0x08, f"F{flags:02X}: no frames lost to the host"
    received = check_burst(got, BURST)
    baud, written, lost, closed, unread, left = to_program(text)
    assert baud == 115200, text
    assert written == received + 1 and written + lost == BURST + 1, (received, text)
    # 11520 bytes a second, 22 bytes a line: the queue of 128 and what the line carried
    # while the quarter second of the burst lasted.
    assert lost > BURST // 2 and (closed, unread, left) == (0, 0, 0), text
    print(f"slow line: {received} of {BURST} frames carried, {lost} lost in the full queue, flag F{flags:02X}")


def sessions(runner, work):
    """A frame every 5 ms for 1.5 s; the first reader goes after 40 frames, the second
    comes 0.3 s later."""
    log = os.path.join(work, "steady.log")
    count = 300
    with open(log, "w") as f:
        for n in range(count):
            f.write(f"({n * 0.005:.6f}) can0 100#{n:04X}\n")
    sim = Simulator(runner, f"--replay={log}", "--replay-start=open", once=False)
    first = can.Bus(interface="slcan", channel=sim.pty, bitrate=1000000, sleep_after_open=0)
    try:
        before = receive_until(first, lambda got: len(got) >= 40)
    finally:
        first.serialPortOrig.close()  # the program dies: no C, the channel stays open
    time.sleep(0.3)
    second = can.Bus(interface="slcan", channel=sim.pty, bitrate=1000000, sleep_after_open=0)
    try:
        after = receive_until(second, lambda got: got and number(got[-1]) == count - 1)
    finally:
        second.shutdown()
    time.sleep(0.2)
    sim.proc.send_signal(signal.SIGTERM)
    status = sim.wait()
    text = "".join(sim.stderr)
    assert status == 128 + signal.SIGTERM, (status, text)
    first_numbers = [number(m) for m in before]
    second_numbers = [number(m) for m in after]
    assert first_numbers[:40] == list(range(40)), first_numbers
    assert second_numbers and second_numbers[-1] == count - 1, second_numbers
    assert second_numbers == sorted(set(second_numbers)), second_numbers
    assert second_numbers[0] > first_numbers[-1] + 1, (first_numbers[-1], second_numbers[0])
    baud, written, lost, closed, unread, left = to_program(text)
    assert closed > 0 and lost == 0 and unread == 0, text
    # What came between the two readers: lost while closed, discarded unread at the
    # close, or missed while the second reader set its channel up (C, S8, O).
    missing = second_numbers[0] - first_numbers[-1] - 1
    assert closed <= missing, (missing, text)
    assert written + closed <= count and written >= len(before) + len(after), text
    assert re.search(r"slcan      \S+: 2 sessions, the last closed by the program", text), text
    print(f"sessions: {len(before)} frames before, {len(after)} after, {closed} lost while closed")


def refused_without_the_replay_bus(runner, log):
    proc = subprocess.run([runner, "--boards=2", f"--replay={log}", "--replay-start=open", "--slcan=b1",
                           "--slcan-for=5"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2, proc
    assert "--replay-start=open: the replay plays onto bus b0, which no --slcan serves" in proc.stderr, proc.stderr


def main():
    runner, work = sys.argv[1:3]
    os.makedirs(work, exist_ok=True)
    log = os.path.join(work, "burst.log")
    write_burst_log(log)
    refused_without_the_replay_bus(runner, log)
    full_load(runner, log)
    slow_line(runner, log)
    sessions(runner, work)


if __name__ == "__main__":
    main()
