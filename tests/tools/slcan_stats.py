"""The slcan figures of --stats against what two raw-terminal programs really did, one
on each of two buses, in one short run that ends when both have closed their terminal.

- b0, served at its terminal's own path, with a replay that starts on O: a frame sent
  while the channel is closed and an unknown command (both refused), then S8 and O,
  every frame of the replay read, three frames sent to the monitor (acknowledged by
  board 0's ports), F, and the terminal closed without C.
- b1, served at a link of the test's choosing, where nothing acknowledges (board 1 is
  not set up by the monitor): a frame queued and then dropped by C, another queued
  and still retried at the end, so the flag for an unacknowledged attempt is up.

Each terminal's entry must hold exactly those figures, the same as the summary's text,
the replay's entry what the replay sent, and the trace's what the trace holds. The
trace says who sent each record: the log's direction field (all received: no VORN-CAN
port sends here) and the capture's comments (the replay, then each adapter).

Usage: slcan_stats.py VORNCAN_SIM WORK_DIR
"""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import time

from sim_process import Simulator

REPLAYED = 10
SENT = 3


class Terminal:
    """A program on one slcan terminal: commands out, answers and frame lines in."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        self.buffer = b""
        self.frames = []  # frame lines received, in order

    def _next(self, timeout):
        """The next answer or frame line, its CR or BELL included."""
        deadline = time.monotonic() + timeout
        while True:
            match = re.search(rb"[\r\a]", self.buffer)
            if match:
                item, self.buffer = self.buffer[:match.end()], self.buffer[match.end():]
                return item
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"nothing from the terminal within {timeout} s (so far {self.buffer!r})")
            if select.select([self.fd], [], [], left)[0]:
                self.buffer += os.read(self.fd, 4096)

    def _take(self, timeout=10.0):
        """The next answer; frame lines before it are kept in frames."""
        while True:
            item = self._next(timeout)
            if item[:1] in (b"t", b"T", b"r", b"R"):
                self.frames.append(item[:-1].decode())
            else:
                return item

    def command(self, text, timeout=10.0):
        os.write(self.fd, text.encode() + b"\r")
        return self._take(timeout)

    def wait_frames(self, count, timeout=30.0):
        deadline = time.monotonic() + timeout
        while len(self.frames) < count:
            item = self._next(max(deadline - time.monotonic(), 0.01))
            assert item[:1] in (b"t", b"T", b"r", b"R"), item
            self.frames.append(item[:-1].decode())

    def close(self):
        os.close(self.fd)


def summary_figures(text):
    """Each terminal's three summary lines, as numbers, in order."""
    pattern = (r"slcan      (\S+): (?:never opened|(\d+) sessions?, (?:the last )?(closed by the program|"
               r"still open at the end)); (\d+) commands \((\d+) refused\)\n"
               r"slcan      frames from the program: (\d+) sent, (\d+) dropped by C, (\d+) refused, "
               r"(\d+) never acknowledged\n"
               r"slcan      frames to the program at (\d+) baud: (\d+) written, (\d+) lost in the full queue, "
               r"(\d+) lost while the terminal was closed, (\d+) not read, (\d+) left at the end\n")
    found = []
    for m in re.finditer(pattern, text):
        g = m.groups()
        found.append({"terminal": g[0], "sessions": int(g[1] or 0),
                      "lastSession": {None: None, "closed by the program": "closed by the program",
                                      "still open at the end": "open at the end"}[g[2]],
                      "commands": int(g[3]), "commandsRefused": int(g[4]),
                      "framesFromProgram": dict(zip(["sent", "droppedByClose", "refused", "neverAcknowledged"],
                                                    map(int, g[5:9]))),
                      "lineBaud": int(g[9]),
                      "framesToProgram": dict(zip(["written", "lostInFullQueue", "lostWhileTerminalClosed",
                                                   "notRead", "leftAtEnd"], map(int, g[10:15])))})
    return found


def main():
    runner, work = sys.argv[1:3]
    os.makedirs(work, exist_ok=True)
    log = os.path.join(work, "replay.log")
    with open(log, "w") as f:
        for n in range(REPLAYED):
            f.write(f"({n * 0.001:.6f}) can0 1{n:02X}#{n:02X}\n")
    link = os.path.join(work, "ttyb1")
    stats = os.path.join(work, "stats.json")
    trace = os.path.join(work, "trace.log")
    pcap = os.path.join(work, "trace.pcapng")
    sim = Simulator(runner, "--boards=2", f"--slcan=b1:{link}", f"--replay={log}", "--replay-start=open",
                    f"--stats={stats}", f"--trace={trace}", "--trace-direction", f"--pcap={pcap}", timeout=30)
    b1_terminal = None
    try:
        deadline = time.monotonic() + 30
        while not os.path.islink(link):
            assert time.monotonic() < deadline, "".join(sim.stderr)
            time.sleep(0.05)
        b1_terminal = os.readlink(link)

        b0 = Terminal(sim.pty)
        assert b0.command("t2001AA") == b"\a"  # the channel is not open yet
        assert b0.command("X") == b"\a"
        assert b0.command("S8") == b"\r"
        assert b0.command("O") == b"\r"  # the replay starts
        b0.wait_frames(REPLAYED)
        for n in range(SENT):
            assert b0.command(f"t2001{n:02X}") == b"z\r"
        deadline = time.monotonic() + 30
        while len([f for f in sim.received() if f[0] == "200"]) < SENT:
            assert time.monotonic() < deadline, "the monitor did not receive the frames:\n" + "".join(sim.stdout)
            time.sleep(0.02)
        assert b0.command("F") == b"F00\r"
        b0.close()

        b1 = Terminal(link)
        for command, answer in [("S8", b"\r"), ("O", b"\r"), ("t3001FF", b"z\r"), ("C", b"\r"), ("O", b"\r"),
                                ("t3011EE", b"z\r")]:
            assert b1.command(command) == answer, command
        time.sleep(0.1)  # a few attempts that no one acknowledges
        b1.close()
        status = sim.wait()
    finally:
        if sim.proc.poll() is None:
            sim.kill()
    text = "".join(sim.stderr)
    assert status == 0, (status, text)
    figures = json.load(open(stats))

    expected = [{"bus": "b0", "terminal": sim.pty, "link": None, "lineBaud": 3000000, "sessions": 1,
                 "lastSession": "closed by the program", "commands": 8, "commandsRefused": 2,
                 "framesFromProgram": {"sent": SENT, "droppedByClose": 0, "refused": 1, "neverAcknowledged": 0},
                 "framesToProgram": {"written": REPLAYED, "lostInFullQueue": 0, "lostWhileTerminalClosed": 0,
                                     "notRead": 0, "leftAtEnd": 0}},
                {"bus": "b1", "terminal": b1_terminal, "link": link, "lineBaud": 3000000, "sessions": 1,
                 "lastSession": "closed by the program", "commands": 6, "commandsRefused": 0,
                 "framesFromProgram": {"sent": 0, "droppedByClose": 1, "refused": 0, "neverAcknowledged": 1},
                 "framesToProgram": {"written": 0, "lostInFullQueue": 0, "lostWhileTerminalClosed": 0,
                                     "notRead": 0, "leftAtEnd": 0}}]
    slcan = figures["slcan"]
    flags = [entry.pop("statusFlags") for entry in slcan]
    assert slcan == expected, json.dumps(slcan, indent=2)
    # b0's F cleared its flags; b1's frame was still being retried at the end.
    assert flags[0] == {"value": 0, "transmitQueueFull": False, "framesLostToTheProgram": False,
                        "unacknowledgedAttempt": False}, flags[0]
    assert flags[1] == {"value": 0x80, "transmitQueueFull": False, "framesLostToTheProgram": False,
                        "unacknowledgedAttempt": True}, flags[1]
    # The same figures as the summary's text, terminal by terminal.
    for entry in slcan:
        del entry["bus"], entry["link"]
    assert summary_figures(text) == slcan, text
    replay = figures["replay"]
    assert (replay["file"], replay["started"], replay["framesInLog"], replay["framesSent"],
            replay["framesNotSent"]) == (log, True, REPLAYED, REPLAYED, 0), replay
    # The trace: the replay's frames and b0's, and an error frame for each of b1's
    # attempts that no one acknowledged.
    lines = open(trace).read().splitlines()
    error_lines = [line for line in lines if re.search(r" 2[0-9A-F]{7}#", line)]
    counts = {"frames": REPLAYED + SENT, "errorFrames": len(error_lines), "stateChanges": 0, "writeFailed": False,
              "recordsDropped": 0}
    assert figures["traces"] == [{"kind": "trace", "file": trace, **counts}, {"kind": "pcap", "file": pcap, **counts}], \
        figures["traces"]
    assert len(lines) == REPLAYED + SENT + len(error_lines) and error_lines, len(lines)
    assert all(line.endswith(" R") for line in lines), [line for line in lines if not line.endswith(" R")]
    if shutil.which("tshark"):
        read = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-E", "separator=,", "-e", "frame.interface_name",
                               "-e", "can.id", "-e", "can.flags.err", "-e", "frame.comment"],
                              capture_output=True, text=True, check=True).stdout.splitlines()
        senders = [(iface, int(can_id) >> 8 if err == "0" else None, comment)
                   for iface, can_id, err, comment in (row.split(",") for row in read)]
        want = [("b0", 1, "replay")] * REPLAYED + [("b0", 2, "slcan")] * SENT + \
               [("b1", None, "slcan")] * len(error_lines)
        assert senders == want, read
    assert b0.frames == [f"t1{n:02X}1{n:02X}" for n in range(REPLAYED)], b0.frames
    print("the slcan figures of --stats are what the two programs did")


if __name__ == "__main__":
    main()
