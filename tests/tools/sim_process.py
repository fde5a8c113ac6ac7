"""Starts vorncan-sim with its slcan gateway for a test and finds the terminal's path."""
import os
import re
import subprocess
import sys
import threading
import time

SKIP = 77


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


class Simulator:
    """vorncan-sim --slcan in the background; stdout and stderr collected."""

    def __init__(self, runner, *args, timeout=60, once=True):
        """once: the run ends when the program closes the terminal (--slcan-once);
        otherwise it serves session after session until the timeout or a signal."""
        self.proc = subprocess.Popen(
            [runner, "--slcan", f"--slcan-for={timeout}", *(["--slcan-once"] if once else []), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.stdout = []
        self.stderr = []
        self._found = threading.Event()
        self._ready = threading.Event()
        self.pty = None
        threading.Thread(target=self._collect, args=(self.proc.stdout, self.stdout), daemon=True).start()
        threading.Thread(target=self._collect, args=(self.proc.stderr, self.stderr), daemon=True).start()
        if not self._found.wait(30):
            self.kill()
            raise AssertionError("no pseudo-terminal path on stderr:\n" + "".join(self.stderr))
        # The monitor says where its frames go once its ports are set up; a frame sent
        # through the gateway before that may be on the bus while port 2 is still in
        # reset mode, and port 2 would rightly never see it.
        if not self._ready.wait(30):
            self.kill()
            raise AssertionError("the monitor did not say it was set up:\n" + "".join(self.stderr))

    def _collect(self, stream, lines):
        for line in stream:
            lines.append(line)
            match = re.search(r"slcan gateway for bus \S+ on (\S+)$", line.strip())
            if match:
                self.pty = match.group(1)
                self._found.set()
            if re.search(r"^vorncan-sim: monitor: .* goes to stdout$", line.strip()):
                self._ready.set()

    def wait(self, timeout=60):
        """Waits for the run to end; returns the exit status."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("vorncan-sim did not end:\n" + "".join(self.stderr))
        time.sleep(0.1)  # the collectors reach the end of the streams
        return status

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def received(self):
        """The monitor's candump lines: (identifier text, data text) in order."""
        frames = []
        for line in self.stdout:
            match = re.match(r"^\(\d+\.\d{6}\) port2 ([0-9A-F]+)#(\S*)$", line.strip())
            if match:
                frames.append((match.group(1), match.group(2)))
        return frames


def read_answer(fd, timeout=60.0):
    """Reads from the terminal up to and including the first CR or BELL. An answer comes
    in milliseconds; the (wide) timeout is for a program that hangs, not for a host
    that is slow to give it a core."""
    deadline = time.monotonic() + timeout
    answer = b""
    while time.monotonic() < deadline:
        import select
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            byte = os.read(fd, 1)
            answer += byte
            if byte in (b"\r", b"\a"):
                return answer
    raise AssertionError(f"no answer within {timeout} s (so far {answer!r})")
