#!/usr/bin/python3
"""Frames per second through python-can's virtual bus: one bus object sends, another on
the same channel in the same process receives, in batches. Prints one line:
"python_can_virtual_fps <frames per second>". Exits 2 when python-can is missing."""
import sys
import time

try:
    import can
except ImportError:
    print("python_can_bench: python-can (python3-can) is not installed", file=sys.stderr)
    sys.exit(2)

FRAMES = 200_000
BATCH = 100


def main() -> None:
    sender = can.Bus(interface="virtual", channel="vorncan-bench")
    receiver = can.Bus(interface="virtual", channel="vorncan-bench")
    message = can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(range(1, 9)))
    received = 0
    started = time.perf_counter()
    for _ in range(FRAMES // BATCH):
        for _ in range(BATCH):
            sender.send(message)
        for _ in range(BATCH):
            if receiver.recv(timeout=1.0) is None:
                raise SystemExit("python_can_bench: a frame was lost")
            received += 1
    elapsed = time.perf_counter() - started
    sender.shutdown()
    receiver.shutdown()
    print(f"python_can_virtual_fps {received / elapsed:.0f}")


if __name__ == "__main__":
    main()
