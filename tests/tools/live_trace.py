"""live_trace.py RUNNER WORK: traces that a reader follows while the run goes on, runs
stopped by SIGINT or SIGTERM, and the progress line of a long run.

- A paced run traces into a FIFO: the reader gets frames while the run is still
  going; SIGINT then stops it with exit status 130, the summary on stderr, and a
  trace that ends with a complete line and holds exactly the frames the summary
  counts.
- The same with SIGTERM (143) into a regular file and a pcapng capture, which tshark
  reads to the last packet.
The waits below only guard against a hang; nothing depends on how fast the machine is.
"""
import contextlib
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

# rxtest's frame, or the ACK error of its first attempt (transmit counter 8).
LINE = re.compile(r"^\(\d{10}\.\d{6}\) b0 (678#0102030405060708|200002A8#0000801900000800)\n$")
GUARD = 120  # seconds before a wait counts as a hang


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def wait_for(condition, what):
    deadline = time.monotonic() + GUARD
    while not condition():
        if time.monotonic() > deadline:
            fail(f"no {what} within {GUARD} s")
        time.sleep(0.05)


class FifoReader:
    """Reads a FIFO on a thread of its own until its writer closes it. Each read takes
    what the pipe holds; a writer that writes each line through (a write of up to
    4096 bytes goes into a pipe whole) leaves only whole lines there."""

    def __init__(self, path):
        self.data = b""
        self.reads = 0
        self.cut_reads = 0  # reads that ended inside a line
        self.done = threading.Event()
        threading.Thread(target=self._read, args=(path,), daemon=True).start()

    def _read(self, path):
        fd = os.open(path, os.O_RDONLY)
        while chunk := os.read(fd, 1 << 16):
            self.data += chunk
            self.reads += 1
            self.cut_reads += not chunk.endswith(b"\n")
        os.close(fd)
        self.done.set()

    @property
    def lines(self):
        return self.data.decode("ascii").splitlines(keepends=True)


def start(runner, *args):
    return subprocess.Popen([runner, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def stop(proc, sig, expected_status):
    proc.send_signal(sig)
    try:
        _, err = proc.communicate(timeout=GUARD)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail(f"the run did not stop after signal {sig}")
    if proc.returncode != expected_status:
        fail(f"exit status {proc.returncode}, not {expected_status}:\n{err}")
    name = signal.Signals(sig).name
    if f"rxtest     stopped by the runner ({name})\n" not in err or "---- vorncan-sim summary" not in err:
        fail(f"no summary naming {name}:\n{err}")
    return err


def traced_frames(err, path):
    # One error frame: rxtest's first attempt, made before port 2 has seen the bus free
    # after leaving reset mode, goes unacknowledged. The trace holds it and the frames.
    match = re.search(rf"^trace      {re.escape(path)}: (\d+) frames?, 1 error frame, 0 state changes$", err, re.M)
    if not match:
        fail(f"no trace line for {path}:\n{err}")
    return int(match.group(1)) + 1


def check_lines(lines, frames, what):
    if len(lines) != frames:
        fail(f"{what}: {len(lines)} lines, the summary counts {frames} frames and error frames")
    bad = [line for line in lines if not LINE.match(line)]
    if bad:
        fail(f"{what}: {len(bad)} incomplete or odd lines, the first {bad[0]!r}")


def paced_fifo_then_sigint(runner, work):
    fifo = os.path.join(work, "paced.fifo")
    os.mkfifo(fifo)
    proc = start(runner, "--no-pull", "--real-time", f"--trace={fifo}")
    reader = FifoReader(fifo)
    wait_for(lambda: reader.reads >= 20 or proc.poll() is not None, "frames from the FIFO")
    if proc.poll() is not None:
        fail(f"the run ended by itself with {proc.returncode}")
    err = stop(proc, signal.SIGINT, 130)
    if not reader.done.wait(GUARD):
        fail("the FIFO was not closed")
    # Written through frame by frame, not in buffered blocks.
    if reader.cut_reads:
        fail(f"{reader.cut_reads} of {reader.reads} reads ended inside a line")
    check_lines(reader.lines, traced_frames(err, fifo), "paced FIFO")
    print(f"paced run: {len(reader.lines)} frames read while it ran and to its SIGINT")


@contextlib.contextmanager
def stopped(proc):
    """The process held by SIGSTOP: every thread of it stopped, which it is only once
    any write(2) it was in has returned."""
    os.kill(proc.pid, signal.SIGSTOP)
    try:
        def state(task):
            try:
                with open(f"/proc/{proc.pid}/task/{task}/stat", encoding="ascii") as f:
                    return f.read().rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                return "T"  # a thread that has ended writes nothing

        def all_stopped():
            if proc.poll() is not None:
                fail(f"the run ended by itself with {proc.returncode}")
            return all(state(task) in "tT" for task in os.listdir(f"/proc/{proc.pid}/task"))

        wait_for(all_stopped, "stop of the run")
        yield
    finally:
        os.kill(proc.pid, signal.SIGCONT)


def paced_files_then_sigterm(runner, work):
    log = os.path.join(work, "paced.log")
    pcap = os.path.join(work, "paced.pcapng")
    proc = start(runner, "--no-pull", "--real-time", f"--trace={log}", f"--pcap={pcap}")
    wait_for(lambda: os.path.exists(log) and os.path.getsize(log) > 0 or proc.poll() is not None,
             "frames in the trace file")
    if proc.poll() is not None:
        fail(f"the run ended by itself with {proc.returncode}")
    # Written through frame by frame: whenever the run is stopped, the file ends with a
    # whole line (a buffered block would end inside one nearly every time). A reader
    # that looks while the run goes on may catch a write half done (the system shows a
    # write that crosses a page boundary page by page), so the run is stopped first: a
    # stopped process has no write in progress.
    for _ in range(20):
        with stopped(proc):
            with open(log, "rb") as f:
                data = f.read()
        if not data.endswith(b"\n"):
            fail(f"the file ends inside a line at {len(data)} bytes")
        time.sleep(0.02)
    err = stop(proc, signal.SIGTERM, 143)
    with open(log, encoding="ascii", newline="") as f:
        lines = f.readlines()
    frames = traced_frames(err, log)
    check_lines(lines, frames, "paced log")
    if shutil.which("tshark"):
        out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "frame.interface_name"],
                             capture_output=True, text=True, check=False)
        if out.returncode != 0 or out.stdout.split() != ["b0"] * frames:
            fail(f"tshark read {len(out.stdout.split())} packets of {frames}: {out.stderr}")
    print(f"paced run: {frames} frames in the log and the capture at its SIGTERM")


PROGRESS = re.compile(r"vorncan-sim: \d+\.\d s virtual, \d+ frames, \d+ unacknowledged, rxtest running")


def progress_lines(runner):
    """A paced run of 3 s of virtual time lasts 3 s of wall time, so it passes the 2 s
    after which the progress line shows, whatever the machine's speed."""
    bounded = ["--no-pull", "--real-time", "--duration=3"]
    asked = subprocess.run([runner, *bounded, "--progress=always"], capture_output=True, text=True, timeout=GUARD)
    if asked.returncode != 0 or not PROGRESS.search(asked.stderr) or "vorncan-sim:" in asked.stdout:
        fail(f"--progress=always: status {asked.returncode}, no progress line on stderr alone:\n{asked.stderr}")
    piped = subprocess.run([runner, *bounded], capture_output=True, text=True, timeout=GUARD)
    if piped.returncode != 0 or PROGRESS.search(piped.stderr):
        fail(f"a progress line although stderr is no terminal:\n{piped.stderr}")
    # stderr on a terminal that stdout does not write to: the line is redrawn in place.
    master, slave = pty.openpty()
    proc = subprocess.Popen([runner, *bounded], stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's other side is closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    proc.wait(GUARD)
    text = seen.decode("ascii", "replace")
    if proc.returncode != 0 or not re.search(r"\r" + PROGRESS.pattern + r".*\x1b\[K", text):
        fail(f"no progress line redrawn on the terminal (status {proc.returncode}): {text!r}")
    print("progress: on stderr when asked or on a terminal of its own, never on a pipe by default")


def ignored_sigint(runner, work):
    """A background job of a shell without job control starts with SIGINT ignored. A
    SIGINT sent to it early (here while it waits for its scenario's writer, or before)
    still ends it as it ends any program not yet set up; during the run it is taken as
    in any other run."""
    def ignore():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    fifo = os.path.join(work, "scenario.fifo")
    os.mkfifo(fifo)
    proc = subprocess.Popen([runner, f"--scenario={fifo}"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=ignore)

    def waits_for_writer():
        with open(f"/proc/{proc.pid}/wchan") as f:
            return f.read() == "wait_for_partner" or proc.poll() is not None
    wait_for(waits_for_writer, "wait for the scenario's writer")
    proc.send_signal(signal.SIGINT)
    try:
        status = proc.wait(GUARD)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("an early SIGINT to a runner that inherited SIGINT ignored was lost")
    if status != -signal.SIGINT:
        fail(f"an early SIGINT ended the runner with {status}, not by the signal")
    print("SIGINT inherited as ignored: an early one ends the runner")


def main():
    runner, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    paced_fifo_then_sigint(runner, work)
    paced_files_then_sigterm(runner, work)
    progress_lines(runner)
    ignored_sigint(runner, work)


if __name__ == "__main__":
    main()
