"""file_attacks.py RUNNER WORK: the runner's outputs attacked through the file system.

Each attack happens at a point the runner reports: a FIFO output makes the runner say
"FIFO: waiting for a program to read it" after every check is made and the outputs
before it are open; the test changes the file system there, then opens the FIFO.
Nothing depends on timing. The replay log's bytes are compared after every run.

- a link repointed at the replay log, and a plain name replaced by such a link,
  between the check and the open: refused (status 2), the log intact;
- a --stats link repointed at the replay log during the run: the report goes to the
  file opened at the start, the log intact, the change said (status 1);
- two runners on one trace: the second refused (status 2) naming the first's process;
- the trace's directory removed during the run: said, status 1;
- the replay log grown, shrunk or replaced during the run: said; a grown one sends
  no more frames than were counted; the contents changed end 1;
- a FIFO capture whose reader stops reading: the run is not held, the losses are
  counted and said, and SIGINT ends the last wait with the summary (status 130);
- a full disk (RLIMIT_FSIZE): the candump log and the pcapng capture end at a whole
  record, and the message, the summary and the file count the same records.
"""
import hashlib
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

GUARD = 60  # seconds before a wait counts as a hang
FRAMES = 2000


RUNS = []  # every runner started, ended if a check fails


def fail(message):
    for run in RUNS:
        if run.proc.poll() is None:
            run.proc.kill()
    print(f"FAIL: {message}")
    sys.exit(1)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Run:
    """The runner in the background; stderr collected line by line."""

    def __init__(self, runner, args, preexec=None):
        self.proc = subprocess.Popen([runner, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, preexec_fn=preexec)
        RUNS.append(self)
        self.lines = []
        self.waiting = threading.Event()
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        for line in self.proc.stderr:
            self.lines.append(line)
            if "is a FIFO: waiting for a program to read it" in line:
                self.waiting.set()
        self.waiting.set()

    def wait_for_fifo(self):
        if not self.waiting.wait(GUARD) or self.proc.poll() is not None:
            self.kill()
            fail("the runner did not wait for its FIFO:\n" + self.err)

    def wait_for_text(self, text):
        deadline = time.monotonic() + GUARD
        while text not in self.err:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.kill()
                fail(f"the runner never said {text!r}:\n" + self.err)
            time.sleep(0.02)

    def end(self):
        try:
            self.proc.wait(GUARD)
        except subprocess.TimeoutExpired:
            self.kill()
            fail("the run did not end:\n" + self.err)
        self.reader.join(GUARD)
        return self.proc.returncode

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    @property
    def err(self):
        return "".join(self.lines)


def drain(fifo):
    """Reads the FIFO on a thread of its own to its end."""
    def read():
        fd = os.open(fifo, os.O_RDONLY)
        while os.read(fd, 1 << 16):
            pass
        os.close(fd)
    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return thread


def expect(name, status, err, wanted, got):
    if got != status:
        fail(f"{name}: exit status {got}, not {status}:\n{err}")
    for text in wanted:
        if text not in err:
            fail(f"{name}: no {text!r} on stderr:\n{err}")
    print(f"{name}: status {got}")


def symlink(target, link):
    """Points `link` at `target` in one step (a new link renamed over the old)."""
    tmp = link + ".new"
    os.symlink(target, tmp)
    os.replace(tmp, link)


def attacked_at_the_fifo(runner, work, replay, before):
    """Cases that change the file system while the runner waits for a FIFO."""
    cases = [
        dict(name="a --pcap link repointed at the replay log", link="out.pcapng", output="--pcap", status=2,
             wanted=["is the same file as the input --replay"]),
        dict(name="a plain --pcap name replaced by a link to the replay log", plain="out.pcapng",
             output="--pcap", status=2, wanted=["a symbolic link was put in its place"]),
        dict(name="a --stats link repointed at the replay log", link="stats.json", output="--stats", status=1,
             wanted=["--stats stats.link is no longer there"], stats=True),
        dict(name="the trace's directory removed during the run", output="--pcap", status=1, rmdir=True,
             wanted=["--trace dir/x.log is no longer there"]),
    ]
    for case in cases:
        os.chdir(work)
        fifo = "wait.fifo"
        for old in [fifo, "out.pcapng", "stats.json", "stats.link", "out.link"]:
            if os.path.lexists(old):
                os.remove(old)
        shutil.rmtree("dir", ignore_errors=True)
        os.mkfifo(fifo)
        args = [f"--replay={replay}"]
        if case["output"] == "--stats":
            symlink(case["link"], "stats.link")
            args += ["--stats=stats.link", f"--trace={fifo}"]
        elif case.get("rmdir"):
            os.mkdir("dir")
            args += ["--trace=dir/x.log", f"--pcap={fifo}"]
        elif "link" in case:
            symlink(case["link"], "out.link")
            args += [f"--trace={fifo}", "--pcap=out.link"]
        else:
            args += [f"--trace={fifo}", f"--pcap={case['plain']}"]
        run = Run(runner, args)
        run.wait_for_fifo()
        if case.get("rmdir"):
            shutil.rmtree("dir")
        elif "link" in case:
            symlink(replay, "stats.link" if case["output"] == "--stats" else "out.link")
        else:
            os.symlink(replay, case["plain"])
        reader = drain(fifo)
        status = run.end()
        reader.join(GUARD)
        if digest(replay) != before:
            fail(f"{case['name']}: the replay log was changed")
        expect(case["name"], case["status"], run.err, case["wanted"], status)
        if case.get("stats"):
            with open("stats.json") as f:
                if '"replay"' not in f.read():
                    fail("the stats went elsewhere than the file opened at the start")


def two_runners(runner, work, replay, before):
    os.chdir(work)
    fifo = "first.fifo"
    if os.path.exists(fifo):
        os.remove(fifo)
    os.mkfifo(fifo)
    first = Run(runner, [f"--replay={replay}", "--trace=shared.log", f"--pcap={fifo}"])
    first.wait_for_fifo()
    second = Run(runner, [f"--replay={replay}", "--trace=shared.log"])
    status = second.end()
    expect("a second runner on the same trace", 2, second.err,
           [f"--trace shared.log is being written by another run: process {first.proc.pid} holds its lock"],
           status)
    reader = drain(fifo)
    status = first.end()
    expect("the first runner", 0, first.err, [], status)
    reader.join(GUARD)
    with open("shared.log") as f:
        if len(f.readlines()) != FRAMES:
            fail("the first runner's trace is not whole")
    if digest(replay) != before:
        fail("two runners: the replay log was changed")


def replay_changed(runner, work, replay, before):
    """The replay log grown, shrunk or replaced while the run waits for its FIFO trace
    (after the log was counted): said, and no frame beyond those counted sent."""
    lines = open(replay).read().splitlines(keepends=True)
    cases = [
        ("grown", lambda p: open(p, "a").writelines(lines[:500]), 1,
         [f"changed during the run: {len(''.join(lines))} bytes when counted",
          f"{FRAMES} of {FRAMES} frames sent"]),
        ("shrunk", lambda p: os.truncate(p, len("".join(lines[:FRAMES // 2]))), 1,
         [f"changed during the run: {len(''.join(lines))} bytes when counted, "
          f"{len(''.join(lines[:FRAMES // 2]))} now", "not sent"]),
        ("replaced", lambda p: (open(p + ".new", "w").writelines(lines[:10]), os.replace(p + ".new", p)), 0,
         ["was replaced or removed during the run", "from the file it had opened",
          f"{FRAMES} of {FRAMES} frames sent"]),
    ]
    for name, change, status, wanted in cases:
        os.chdir(work)
        log = os.path.join(work, f"changing-{name}.log")
        with open(log, "w") as f:
            f.writelines(lines)
        fifo = "change.fifo"
        if os.path.exists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
        run = Run(runner, [f"--replay={log}", f"--trace={fifo}"])
        run.wait_for_fifo()
        change(log)
        reader = drain(fifo)
        got = run.end()
        reader.join(GUARD)
        expect(f"a replay log {name} during the run", status, run.err, wanted, got)
    if digest(replay) != before:
        fail("replay changes: the replay log was changed")


def stalled_reader(runner, work):
    """A FIFO capture whose reader opens it and never reads: the run goes on (records
    past the runner's bounded buffer dropped and counted), the runner then waits for
    the reader with a message, and SIGINT ends it with its summary and a whole trace
    beside it."""
    os.chdir(work)
    fifo = "stalled.fifo"
    if os.path.exists(fifo):
        os.remove(fifo)
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # opened, never read
    run = Run(runner, ["--no-pull", "--duration=4", f"--pcap={fifo}", "--trace=beside.log"])
    run.wait_for_text("waiting for the reader of stalled.fifo to take the last")
    run.proc.send_signal(signal.SIGINT)
    status = run.end()
    os.close(reader)
    expect("a FIFO reader that stops reading, then SIGINT", 130, run.err,
           ["vorncan-sim: the reader of stalled.fifo did not keep up:", "records dropped",
            "dropped (its reader did not keep up)", "---- vorncan-sim summary"], status)
    counts = re.search(r"^trace +beside.log: (\d+) frames?, (\d+) error frames?, (\d+) state changes?", run.err, re.M)
    summed = sum(int(count) for count in counts.groups())
    with open("beside.log", "rb") as f:
        data = f.read()
    if not data.endswith(b"\n") or data.count(b"\n") != summed or summed == 0:
        fail(f"beside.log: {data.count(chr(10).encode())} lines, the summary counts {summed}")


def limit_file_size(size):
    def apply():
        # A write past the limit then fails with EFBIG instead of ending the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return apply


def pcapng_records(data):
    """Enhanced packet blocks of a capture; None when it does not end at a block."""
    at, packets = 0, 0
    while at < len(data):
        if at + 8 > len(data):
            return None
        kind, length = struct.unpack_from("<II", data, at)
        if length < 12 or at + length > len(data):
            return None
        packets += kind == 6
        at += length
    return packets


def full_disk(runner, work, replay, before):
    os.chdir(work)
    # Not a multiple of a record: the limit falls inside one.
    for option, name in [("--trace", "full.log"), ("--pcap", "full.pcapng")]:
        run = Run(runner, [f"--replay={replay}", f"{option}={name}"], preexec=limit_file_size(50_001))
        status = run.end()
        err = run.err
        expect(f"{option} on a full disk", 1, err, ["File too large; the trace ends after"], status)
        told = int(re.search(r"the trace ends after (\d+) records", err).group(1))
        summed = int(re.search(rf"^\w+ +{re.escape(name)}: (\d+) frames", err, re.M).group(1))
        with open(name, "rb") as f:
            data = f.read()
        if option == "--trace":
            if not data.endswith(b"\n"):
                fail(f"{name} ends inside a line: {data[-30:]!r}")
            held = data.count(b"\n")
        else:
            held = pcapng_records(data)
            if held is None:
                fail(f"{name} is cut short inside a block")
        if not told == summed == held or held == 0:
            fail(f"{name}: the message says {told}, the summary {summed}, the file holds {held}")
        if digest(replay) != before:
            fail("full disk: the replay log was changed")
        print(f"{name}: {held} whole records, counted alike")


def main():
    runner, work = os.path.abspath(sys.argv[1]), sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    replay = os.path.join(work, "in.log")
    with open(replay, "w") as f:
        for i in range(FRAMES):
            f.write(f"({1700000000 + i / 1000:.6f}) b0 123#{i % 256:02X}01020304050607\n")
    before = digest(replay)
    attacked_at_the_fifo(runner, work, replay, before)
    two_runners(runner, work, replay, before)
    replay_changed(runner, work, replay, before)
    stalled_reader(runner, work)
    full_disk(runner, work, replay, before)


if __name__ == "__main__":
    main()
