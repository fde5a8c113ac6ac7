#!/usr/bin/env python3
"""Writes the seed inputs of the driver fuzz target into corpus/.

The target reads its input with libFuzzer's FuzzedDataProvider, which takes every
number from the end of the input, most significant byte first, using as many bytes as
the number's range needs. Encoder mirrors that: values are given in the order the
target consumes them and the file is their bytes reversed. The scenarios follow the
consumption order of the target (machine_builder.cpp's set-up, then step_player.cpp's
steps one after another); a seed that drifts from it still runs, it just steers less.

Usage: tests/fuzz/make_corpus.py   (rewrites the seed-*.bin files and the scripted
regression inputs; inputs kept as the fuzzer found them are left alone)
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# Step kinds and exports, as step_player.cpp numbers them.
BRING_UP, ARRIVE, PEER_SENDS, ADVANCE, TOGGLE_FAULT, STICK = 160, 176, 200, 212, 226, 242
RELEASE_REFUSED, LIFT_FAULTS = 4, 5
ACTIVE_BOARD, CLOSE_BOARD, RESET, CONFIG, SEND, RECEIVE, RECEIVE_MSG, RX_COUNT, CLEAR_SOFT = 5, 8, 9, 11, 17, 19, 20, 21, 22
INSTALL, REMOVE, ENABLE_RX, DISABLE_RX = 23, 24, 26, 27


class Encoder:
    def __init__(self):
        self.consumed = bytearray()

    def value(self, v, lo, hi):
        span, n = hi - lo, 0
        while n < 8 and (span >> (8 * n)) > 0:
            n += 1
        self.consumed += (v - lo).to_bytes(n, "big") if n else b""

    def u8(self, v):
        self.value(v, 0, 0xFF)

    def u32(self, v):
        self.value(v, 0, 0xFFFFFFFF)

    def flag(self, v):
        self.u8(1)
        self.value(v, 0, 1)

    def data(self):
        return bytes(reversed(self.consumed))


class Scenario:
    """A machine of default boards (each a port count), then steps."""

    def __init__(self, ports, connect=True, ack=True, config_read_fails=None):
        self.e = Encoder()
        self.boards = len(ports)
        self.ports = ports
        e = self.e
        e.u8(11)                     # first interrupt line
        e.value(self.boards, 0, 4)   # board count
        e.value(1, 0, 15)            # no extra boards
        for i, n in enumerate(ports):
            e.u8({1: 0, 2: 2, 4: 4}[n])  # 9050, subsystem 0xC100 / 0xC200 / 0xC400
            e.value(1, 0, 7)         # controllers as the subsystem ID says
            e.value(1, 0, 3)         # default BARs
            e.value(i % 2, 0, 1)     # bus
            e.value(0, 0, 1)         # device 2i
            e.value(1, 0, 3)         # function 0
        for n in ports:
            for _ in range(n):
                e.value(1 if connect else 0, 0, 1)
        e.value(1 if ack else 0, 0, 1)
        if config_read_fails is None:
            e.value(1, 0, 15)
        else:
            e.value(0, 0, 15)
            e.value(config_read_fails, 0, 1)
        self.found = self.boards if config_read_fails is None else sum(1 for i in range(self.boards) if i % 2 == 0)

    def board_arg(self, b):
        self.e.value(3, 0, 9)
        self.e.value(b, 0, self.found)

    def port_arg(self, p):
        self.e.value(2, 0, 9)
        self.e.value(p, 0, 5)

    def call(self, which, board, port=None):
        self.e.u8(which)
        self.board_arg(board)
        if port is not None:
            self.port_arg(port)
        return self

    def config(self, board, port, baud=8):
        self.call(CONFIG, board, port)
        e = self.e
        e.u32(0)          # acceptance code
        e.value(1, 0, 1)  # mask: all ones
        e.value(1, 0, 1)
        e.value(baud, 0, 9)
        e.u32(0)
        e.u32(0)
        return self

    def send(self, board, port, ident, length):
        self.call(SEND, board, port)
        e = self.e
        e.flag(0)
        e.u32(ident)
        e.flag(0)
        e.value(1, 0, 1)
        e.value(length, 0, 9)
        return self

    def bring_up(self, board, port):
        self.e.u8(BRING_UP)
        self.e.value(board, 0, self.found)
        self.e.value(port, 1, 4)
        return self

    def arrive(self, board, port, ident, dlc=2, copies=1):
        e = self.e
        e.u8(ARRIVE)
        if self.boards > 1:
            e.value(board, 0, self.boards - 1)
        e.value(0, 0, 1)  # 11-bit
        e.u32(ident)
        e.value(1, 0, 7)  # data frame
        e.value(dlc, 0, 15)
        for n in range(8):
            e.u8(n + 1)
        if self.ports[board] > 1:
            e.value(port, 1, self.ports[board])
        e.value(copies, 1, 4)
        return self

    def peer_sends(self, count, ident):
        e = self.e
        e.u8(PEER_SENDS)
        e.value(count, 1, 8)
        e.value(1000, 0, 200_000)
        for n in range(count):
            e.value(0, 0, 1)
            e.u32(ident + n)
            e.value(n % 9, 0, 8)
        return self

    def advance(self, nanos):
        self.e.u8(ADVANCE)
        self.e.value(nanos, 0, 2_000_000)
        return self

    def fault(self, kind, address_index=0):
        self.e.u8(TOGGLE_FAULT)
        self.e.value(kind, 0, 5)
        if kind <= 2:
            pool = sum(2 + n for n in self.ports)  # BAR0, BAR1 and one per port
            self.e.value(address_index, 0, pool - 1)
        return self

    def stick_intcsr(self, board=0):
        """INTCSR of a board stuck, holding what it holds; None unsticks the board."""
        e = self.e
        e.u8(STICK)
        if self.boards > 1:
            e.value(board, 0, self.boards - 1)
        e.value(1, 0, 7)
        e.value(0, 0, 1)  # no fixed reading
        return self

    def unstick(self, board=0):
        e = self.e
        e.u8(STICK)
        if self.boards > 1:
            e.value(board, 0, self.boards - 1)
        e.value(0, 0, 7)
        return self

    def write(self, name):
        with open(os.path.join(HERE, "corpus", name), "wb") as f:
            f.write(self.e.data())


def main():
    os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)

    # Ring reception: frames arrive, are taken out, counted, cleared; then the close.
    s = Scenario([2]).bring_up(0, 1)
    for n in range(4):
        s.arrive(0, 1, 0x100 + n, copies=3)
        s.call(RECEIVE_MSG, 0, 1)
    s.call(RX_COUNT, 0, 1).call(RECEIVE, 0, 1).call(CLEAR_SOFT, 0, 1).call(CLOSE_BOARD, 0)
    s.write("seed-ring.bin")

    # Polled reception of frames a peer sends, and sends of our own.
    s = Scenario([2]).call(ACTIVE_BOARD, 0).config(0, 1).config(0, 2).peer_sends(6, 0x200)
    for _ in range(3):
        s.advance(300_000).call(RECEIVE, 0, 1).call(RECEIVE_MSG, 0, 2)
    s.send(0, 1, 0x123, 8).send(0, 2, 0x7FF, 0)
    s.write("seed-polled.bin")

    # Leaving ring mode with frames in the ring: the polled path clears them.
    s = Scenario([4]).bring_up(0, 3).arrive(0, 3, 0x301, copies=4).call(DISABLE_RX, 0, 3)
    s.call(RX_COUNT, 0, 3).call(RECEIVE, 0, 3).call(ENABLE_RX, 0, 3).arrive(0, 3, 0x302).call(RECEIVE_MSG, 0, 3)
    s.call(RESET, 0, 3).call(REMOVE, 0)
    s.write("seed-mode-switch.bin")

    # Platform faults around activation and close: an unmap that fails, a refused
    # release, then the close finished once they are lifted.
    s = Scenario([2]).fault(2, 2).bring_up(0, 1).arrive(0, 1, 0x44).call(CLOSE_BOARD, 0)
    s.call(RECEIVE, 0, 1).fault(5).call(CLOSE_BOARD, 0).fault(4).bring_up(0, 2).call(CLOSE_BOARD, 0)
    s.fault(5).bring_up(0, 2).call(INSTALL, 0).call(REMOVE, 0)
    s.write("seed-platform-faults.bin")

    # Two boards on two buses; the configuration read of bus 1 fails at start-up.
    s = Scenario([1, 2], config_read_fails=1).bring_up(0, 1).arrive(0, 1, 0x55).call(RECEIVE_MSG, 0, 1)
    s.call(ACTIVE_BOARD, 1)
    s.write("seed-two-buses.bin")

    # Found by the fuzzer: an install whose bridge enable fails and whose release is
    # refused keeps the attachment; the next install must use it, not attach twice.
    s = Scenario([2]).call(ACTIVE_BOARD, 0).stick_intcsr().fault(RELEASE_REFUSED).call(INSTALL, 0).call(INSTALL, 0)
    s.unstick().fault(LIFT_FAULTS).call(INSTALL, 0).call(REMOVE, 0).call(CLOSE_BOARD, 0)
    s.write("regress-install-reuses-held-attachment")

    # A full ring: more frames than it holds, none taken out until the end.
    s = Scenario([1], connect=False).bring_up(0, 1)
    for n in range(60):
        s.arrive(0, 1, n, dlc=8, copies=4)
    s.call(RX_COUNT, 0, 1).call(RECEIVE_MSG, 0, 1)
    s.write("seed-full-ring.bin")


if __name__ == "__main__":
    main()
