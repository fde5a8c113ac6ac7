"""What becomes of every frame a program sends to the slcan gateway: the summary
counts each one as sent, dropped by C, refused (--slcan-flow=refuse) or never
acknowledged; and by default (--slcan-flow=block) a program that writes faster than
the bus loses nothing.

Usage: slcan_flow.py VORNCAN_SIM
"""
import os
import re
import sys
import time

from sim_process import Simulator, read_answer

BELL = b"\a"
OK = b"\r"


def frame(n):
    return b"t1%02X1%02X\r" % (n, n)


def summary_counts(sim):
    text = "".join(sim.stderr)
    match = re.search(r"frames from the program: (\d+) sent, (\d+) dropped by C, (\d+) refused, "
                      r"(\d+) never acknowledged", text)
    assert match, text
    return tuple(int(n) for n in match.groups()), text


def wait_received(sim, count, timeout=30):
    """Waits until the monitor has printed `count` frames (they left the queue)."""
    deadline = time.monotonic() + timeout
    while len(sim.received()) < count and time.monotonic() < deadline:
        time.sleep(0.05)


# Answers are waited for generously: on a loaded machine the gateway's thread may
# wait seconds for the machine's lock.
def talk(fd, command):
    os.write(fd, command)
    return read_answer(fd, timeout=60)


def refusing():
    """At 125 kbit/s nobody on the 1 Mbit/s bus acknowledges the adapter: its queue of
    32 fills, the rest is refused, C drops the 32; at 1 Mbit/s frames get through; a
    frame left in the queue at the end was never acknowledged."""
    sim = Simulator(sys.argv[1], "--slcan-flow=refuse")
    fd = os.open(sim.pty, os.O_RDWR | os.O_NOCTTY)
    try:
        assert talk(fd, b"S4\r") == OK
        assert talk(fd, b"O\r") == OK
        answers = [talk(fd, frame(n)) for n in range(40)]
        assert answers == [b"z\r"] * 32 + [BELL] * 8, answers
        assert talk(fd, b"C\r") == OK
        assert talk(fd, b"t1230\r") == BELL  # closed: refused
        assert talk(fd, b"S8\r") == OK
        assert talk(fd, b"O\r") == OK
        for n in range(5):
            assert talk(fd, frame(n)) == b"z\r"
        wait_received(sim, 5)
        assert talk(fd, b"C\r") == OK
        assert talk(fd, b"S4\r") == OK
        assert talk(fd, b"O\r") == OK
        assert talk(fd, frame(99)) == b"z\r"  # stays queued: nobody acknowledges it
    finally:
        os.close(fd)
    assert sim.wait() == 0, "".join(sim.stderr)
    counts, text = summary_counts(sim)
    assert counts == (5, 32, 9, 1), text
    assert len(sim.received()) == 5, sim.received()
    print(text)


def blocking():
    """A program that writes 300 frames at once without reading an answer: the gateway
    holds the line while the queue is full (the default), so every frame is sent, none
    refused."""
    count = 300
    sim = Simulator(sys.argv[1])
    fd = os.open(sim.pty, os.O_RDWR | os.O_NOCTTY)
    try:
        assert talk(fd, b"O\r") == OK
        burst = b"".join(frame(n % 256) for n in range(count))
        written = 0
        while written < len(burst):
            written += os.write(fd, burst[written:])
        answers = b""
        try:
            while answers.count(b"\r") < count:
                answers += read_answer(fd, timeout=60)
        except AssertionError:
            sim.kill()
            raise AssertionError(f"{answers.count(b'z')} answers, then none:\n" + "".join(sim.stderr))
        assert answers == b"z\r" * count, answers
        # The last 32 are still queued: the frames are all sent once the monitor has
        # printed them (a C now would drop what is left, and count it).
        wait_received(sim, count)
        assert talk(fd, b"C\r") == OK
    finally:
        os.close(fd)
    assert sim.wait() == 0, "".join(sim.stderr)
    counts, text = summary_counts(sim)
    assert counts == (count, 0, 0, 0), text
    received = sim.received()
    assert [int(data[:2], 16) for _, data in received] == [n % 256 for n in range(count)], received[:5]
    print(text)


if __name__ == "__main__":
    refusing()
    blocking()
    print("every frame from the program counted; none refused with flow control")
