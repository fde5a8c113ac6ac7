#!/usr/bin/python3
"""Frames through python-can's virtual bus, the work sim_speed_bench's BM_SendReceive
does through the library: one bus object sends a frame, another on the same channel
in the same process receives it, frame by frame, counted per CPU second of this
process. Prints "python_can_send_recv_per_cpu_s <frames per CPU second>".
Exits 2 when python-can is missing."""
import sys
import time

try:
    import can
except ImportError:
    print("python_can_bench: python-can (python3-can) is not installed", file=sys.stderr)
    sys.exit(2)

FRAMES = 100_000


def lost():
    raise SystemExit("python_can_bench: a frame was lost")


def send_recv(sender, receiver, message):
    started = time.process_time()
    for _ in range(FRAMES):
        sender.send(message)
        if receiver.recv(timeout=1.0) is None:
            lost()
    return FRAMES / (time.process_time() - started)


def main() -> None:
    sender = can.Bus(interface="virtual", channel="vorncan-bench")
    receiver = can.Bus(interface="virtual", channel="vorncan-bench")
    message = can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(range(1, 9)))
    print(f"python_can_send_recv_per_cpu_s {send_recv(sender, receiver, message):.0f}")
    sender.shutdown()
    receiver.shutdown()


if __name__ == "__main__":
    main()
