"""Bad slcan input gets BELL and the gateway keeps working: a program writes straight
to the gateway's terminal, command by command, and reads each answer.

Usage: slcan_bad_input.py VORNCAN_SIM
"""
import os
import sys

from sim_process import Simulator, read_answer

BELL = b"\a"
OK = b"\r"

# Each with the answer the adapter gives; the channel opens half-way.
DIALOGUE = [
    (b"t1230\r", BELL),                 # channel closed: nothing is sent
    (b"X\r", BELL),                     # unknown command
    (b"S9\r", BELL),                    # no such rate
    (b"\x00\xff\r", BELL),              # binary junk
    (b"V\r", b"V1010\r"),
    (b"N\r", b"NVS01\r"),
    (b"S8\r", OK),
    (b"O\r", OK),
    (b"t12\r", BELL),                   # no length
    (b"t1239\r", BELL),                 # length above 8
    (b"t1231AABB\r", BELL),             # data beyond its length
    (b"t1232AB\r", BELL),               # too little data
    (b"t12G1AA\r", BELL),               # not hex
    (b"t8001AA\r", BELL),               # standard identifier above 7FF
    (b"T200000001AA\r", BELL),          # extended identifier above 1FFFFFFF
    (b"r12310\r", BELL),                # a remote frame with data
    (b"t" + b"1" * 200 + b"\r", BELL),  # overlong line
    (b"S4\r", BELL),                    # no rate change while open
    (b"F\r", b"F00\r"),
    (b"t1232BEEF\r", b"z\r"),           # still working: a good frame after all that
    (b"r3214\r", b"z\r"),               # a remote request the monitor answers
]


def main():
    sim = Simulator(sys.argv[1])
    fd = os.open(sim.pty, os.O_RDWR | os.O_NOCTTY)
    try:
        for command, expected in DIALOGUE:
            os.write(fd, command)
            answer = read_answer(fd)
            assert answer == expected, f"{command!r}: answered {answer!r}, not {expected!r}"
        # The answer to the remote request: the library sent it from port 1.
        line = read_answer(fd)
        assert line == b"t321401020304\r", line
        os.write(fd, b"C\r")
        assert read_answer(fd) == OK
    finally:
        os.close(fd)
    status = sim.wait()
    assert status == 0, "".join(sim.stderr)
    received = sim.received()
    assert received == [("123", "BEEF"), ("321", "R4"), ("321", "01020304")], received
    refused = sum(1 for _, answer in DIALOGUE if answer == BELL)
    summary = "".join(sim.stderr)
    assert f"commands ({refused} refused)" in summary, summary
    print("bad input answered with BELL; the gateway went on working")
    print(summary)


if __name__ == "__main__":
    main()
