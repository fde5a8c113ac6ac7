"""A reader that goes away ends the run cleanly, never by SIGPIPE: stdout into `head`,
stderr into `head` with slcan links made, a FIFO trace whose reader quits, and the
candump log on stdout (--trace=-) read live by a program that stops after a few lines.
Each run ends with its traces whole, its reports written, its links removed and a
documented status (141 for stdout or stderr, 1 for a trace).

Usage: pipe_ends.py VORNCAN_SIM WORK_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

RUNNER, WORK = os.path.abspath(sys.argv[1]), sys.argv[2]
CLOSED = 141  # the status of a run whose stdout or stderr reader went away


def path(name):
    return os.path.join(WORK, name)


def shell(command):
    """Runs a bash pipeline in WORK with pipefail; returns (status, stderr file text)."""
    run = subprocess.run(["bash", "-c", "set -o pipefail; " + command], cwd=WORK, capture_output=True,
                         text=True, timeout=240)
    return run.returncode, run.stdout, run.stderr


def summary_count(err, kind, name):
    match = re.search(rf"^{kind} +{re.escape(name)}: (\d+) frames?, (\d+) error frames?, (\d+) state changes?",
                      err, re.M)
    assert match, err
    return sum(int(group) for group in match.groups())


def whole_lines(name):
    with open(path(name), "rb") as f:
        data = f.read()
    assert not data or data.endswith(b"\n"), f"{name} ends in a partial line"
    return data.count(b"\n")


def stdout_into_head():
    status, out, _ = shell(f"{RUNNER} --trace=run.log --stats=run.json 2>err.txt | head -3")
    err = open(path("err.txt")).read()
    assert status == CLOSED, (status, err)
    assert out.count("\n") == 3, out
    assert "rxtest     stopped by the runner (stdout closed)" in err, err
    assert whole_lines("run.log") == summary_count(err, "trace", "run.log"), err
    with open(path("run.json")) as f:
        assert json.load(f)["client"]["stoppedBy"] == "stdout closed"
    print("stdout into head: status 141, the trace whole, the report written")


def stderr_into_head():
    status, out, _ = shell(f"{RUNNER} --boards=2 --slcan=b0:ttyb0 --slcan=b1:ttyb1 --slcan-for=20 "
                           "2>&1 >/dev/null | head -2")
    assert status == CLOSED, (status, out)
    assert out.count("slcan gateway for bus") == 2, out
    left = [n for n in ("ttyb0", "ttyb1") if os.path.lexists(path(n))]
    assert not left, f"links left behind: {left}"
    print("stderr into head: status 141, both links removed")


def fifo_reader_quits():
    fifo = path("capture.pcapng")
    os.mkfifo(fifo)

    def read_a_little():
        with open(fifo, "rb") as f:
            f.read(4096)

    reader = threading.Thread(target=read_a_little)
    reader.start()
    status, _, err = shell(f"{RUNNER} --no-pull --frames=50000 --trace=x.log --pcap=capture.pcapng")
    reader.join()
    assert status == 1, (status, err)
    assert re.search(r"writing capture\.pcapng failed: Broken pipe; the trace ends after \d+ records", err), err
    assert "---- vorncan-sim summary" in err, err
    assert whole_lines("x.log") == summary_count(err, "trace", "x.log") > 0, err
    print("a FIFO trace's reader quits: status 1, said so, the other trace whole")


def trace_on_stdout_read_live():
    """Paced to the wall clock for a minute: the reader gets its lines while the run
    goes on, and its leaving ends the run long before the minute is up."""
    proc = subprocess.Popen([RUNNER, "--no-pull", "--real-time", "--duration=60", "--trace=-",
                             "--trace-start=0", "--stats=live.json"], cwd=WORK,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    for line in proc.stdout:
        if re.match(r"^\(\d{10}\.\d{6}\) b0 678#0102030405060708$", line.rstrip("\n")):
            lines.append(line)
            if len(lines) == 5:
                break
    proc.stdout.close()
    err = proc.stderr.read()
    status = proc.wait(timeout=120)
    assert len(lines) == 5, err
    assert status == CLOSED, (status, err)
    with open(path("live.json")) as f:
        stats = json.load(f)
    assert not os.path.exists(path("-")), "a file named - was made"
    assert stats["client"]["stoppedBy"] == "stdout closed", stats["client"]
    assert stats["virtualSeconds"] < 30, stats["virtualSeconds"]
    print("--trace=- read live, then closed: status 141 after "
          f"{stats['virtualSeconds']:.2f} s of virtual time")


def trace_on_stdout_whole_lines():
    """The console's lines and the trace's share stdout without cutting into each other."""
    status, out, err = shell(f"{RUNNER} --no-pull --frames=3 --trace=- --trace-start=0 --duration=1")
    assert status == 0, (status, err)
    assert not os.path.exists(path("-")), "a file named - was made"
    frames = [l for l in out.splitlines() if " b0 " in l]
    # First the ACK error of rxtest's first attempt, made before port 2 has seen the
    # bus free after leaving reset mode, then the frames.
    assert frames == ["(0000000000.000148) b0 200002A8#0000801900000800",
                      "(0000000000.000268) b0 678#0102030405060708",
                      "(0000000000.000394) b0 678#0102030405060708",
                      "(0000000000.000519) b0 678#0102030405060708"], out
    assert all(l.startswith("(") or " b0 " not in l for l in out.splitlines()), out
    assert "Start to send and receive...\n" in out, out
    print("--trace=-: whole trace lines among whole console lines")


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    stdout_into_head()
    stderr_into_head()
    fifo_reader_quits()
    trace_on_stdout_read_live()
    trace_on_stdout_whole_lines()


if __name__ == "__main__":
    main()
