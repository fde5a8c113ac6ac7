"""python-can through the slcan gateway: standard, extended and remote frames sent by
python-can's slcan interface reach a client of the library (the monitor, which prints
what port 2 receives) with their fields, and python-can receives the frames that the
library sends (the monitor's answers to the remote frames).

python-can ignores the adapter's answers: a burst of sends, faster than the bus
takes them, arrives whole by default (the gateway holds the terminal while its queue
is full) and is counted as refused with --slcan-flow=refuse.

Usage: slcan_python_can.py VORNCAN_SIM
"""
import re
import sys
import time

from sim_process import Simulator, skip

try:
    import can
except ImportError:
    skip(f"python-can (Debian python3-can) is not installed for {sys.executable}")

SENT = [
    can.Message(arbitration_id=0x123, is_extended_id=False, data=[0x11, 0x22, 0x33]),
    can.Message(arbitration_id=0x1ABCDEF0, is_extended_id=True, data=[1, 2, 3, 4, 5, 6, 7, 8]),
    can.Message(arbitration_id=0x000, is_extended_id=False, data=[]),
    can.Message(arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, dlc=4),
    can.Message(arbitration_id=0x00012345, is_extended_id=True, is_remote_frame=True, dlc=2),
]
# What the monitor prints for each, in order: every frame sent, and after each remote
# frame the answer from port 1, which port 2 receives as well.
EXPECTED = [
    ("123", "112233"),
    ("1ABCDEF0", "0102030405060708"),
    ("000", ""),
    ("7FF", "R4"),
    ("7FF", "01020304"),
    ("00012345", "R2"),
    ("00012345", "0102"),
]


def receive(bus, count, timeout=60.0):
    """Up to count frames, or what came within the (wide) timeout."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        msg = bus.recv(0.1)
        if msg is not None:
            got.append(msg)
    return got


def main():
    sim = Simulator(sys.argv[1])
    bus = can.Bus(interface="slcan", channel=sim.pty, bitrate=1000000, sleep_after_open=0)
    try:
        answers = []
        for msg in SENT:
            bus.send(msg)
            if msg.is_remote_frame:
                answers += receive(bus, 1)
        # A stray bad command on the same line changes nothing.
        bus.serialPortOrig.write(b"t12\r")
        bus.send(can.Message(arbitration_id=0x042, is_extended_id=False, data=[0x42]))
        time.sleep(0.3)
    finally:
        bus.shutdown()
    status = sim.wait()
    assert status == 0, "".join(sim.stderr)

    assert len(answers) == 2, answers
    for answer, request in zip(answers, [m for m in SENT if m.is_remote_frame]):
        assert answer.arbitration_id == request.arbitration_id, answer
        assert answer.is_extended_id == request.is_extended_id, answer
        assert not answer.is_remote_frame and answer.dlc == request.dlc, answer
        assert bytes(answer.data) == bytes(range(1, request.dlc + 1)), answer
    received = sim.received()
    assert received == EXPECTED + [("042", "42")], received
    print(f"python-can {can.__version__}: {len(SENT) + 1} frames reached the monitor, "
          f"{len(answers)} answers came back")
    print("".join(sim.stderr))


def burst(flow, count=500):
    """count sends in a row; returns the summary's frames from the program (sent,
    dropped by C, refused, never acknowledged), the frames the monitor printed and the
    summary. With flow control every frame reaches the monitor, however long a loaded
    machine takes; refused frames never come, so without it the run ends once the
    adapter has nothing left to send."""
    sim = Simulator(sys.argv[1], *([f"--slcan-flow={flow}"] if flow else []))
    bus = can.Bus(interface="slcan", channel=sim.pty, bitrate=1000000, sleep_after_open=0)
    try:
        for n in range(count):
            bus.send(can.Message(arbitration_id=0x100 + n % 256, is_extended_id=False, data=[n % 256]))
        deadline = time.monotonic() + 120
        if flow is None:
            while len(sim.received()) < count and time.monotonic() < deadline:
                time.sleep(0.05)
        else:
            # The adapter's queue holds 32: at 1 Mbit/s they are on the bus in
            # milliseconds; a generous wait, then whatever is left counts as never
            # acknowledged.
            time.sleep(2)
    finally:
        bus.shutdown()
    assert sim.wait() == 0, "".join(sim.stderr)
    text = "".join(sim.stderr)
    match = re.search(r"frames from the program: (\d+) sent, (\d+) dropped by C, (\d+) refused, "
                      r"(\d+) never acknowledged", text)
    assert match, text
    return tuple(int(n) for n in match.groups()), len(sim.received()), text


if __name__ == "__main__":
    main()
    counts, printed, text = burst(None)
    assert counts == (500, 0, 0, 0) and printed == 500, text
    (sent, dropped, refused, left), printed, text = burst("refuse")
    assert refused > 0 and sent + dropped + refused + left == 500 and printed == sent, text
    print(f"a burst of 500 sends: all arrive by default; with --slcan-flow=refuse {refused} refused")
