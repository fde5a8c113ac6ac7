"""The replay's play options do in virtual time what canplayer's do on a real bus:
--replay-speed (canplayer has none: the log's times divided by the factor),
--replay-gap=MS (canplayer -t -g MS: times ignored, frames MS ms apart), --replay-loop=N
(canplayer -l N: the file N times, each pass starting where the last ended) and
--replay-map=BUS=IFACE (canplayer's <write-if>=<log-if>: only the lines of the
interfaces assigned, onto the bus assigned). Where can-utils is installed, canplayer's
own help is read to check that it documents the behaviour the runner claims for it.

Usage: replay_play.py VORNCAN_SIM WORK_DIR
"""
import os
import re
import shutil
import subprocess
import sys

RUNNER, WORK = os.path.abspath(sys.argv[1]), sys.argv[2]
LOG = "(10.000000) can0 100#01\n(10.100000) can1 200#02\n(10.300000) can0 101#03\n"


def play(*args, log="play.log"):
    """The trace's frames on each bus as (bus, seconds from the first frame, frame), the
    stderr and the status."""
    run = subprocess.run([RUNNER, f"--replay={log}", "--trace=-", "--trace-start=0", *args], cwd=WORK,
                         capture_output=True, text=True, timeout=120)
    frames = []
    for line in run.stdout.splitlines():
        match = re.match(r"^\((\d+\.\d{6})\) (b\d|chassis|body) (\S+)$", line)
        if match and not match.group(3).startswith("2000"):
            frames.append((match.group(2), float(match.group(1)), match.group(3)))
    if frames:
        first = frames[0][1]
        frames = [(bus, round(at - first, 3), frame) for bus, at, frame in frames]
    return frames, run.stderr, run.returncode


def canplayer_documents(help_text):
    """The facts the runner's options rest on, as canplayer's help states them."""
    for fact in (r"-l <num>\s+\(process input file <num> times\)",
                 r"-t\s+\(ignore timestamps: send frames immediately\)",
                 r"-g <ms>\s+\(gap in milli seconds - default: 1 ms\)",
                 r"assignments like <write-if>=<log-if>",
                 r"vcan2=can0\s+\(send frames received from can0 on vcan2\)"):
        assert re.search(fact, help_text), f"canplayer's help no longer says: {fact}\n{help_text}"


CASES = [
    # name, options, frames on the trace (bus, seconds after the first, frame)
    ("as logged", [], [("b0", 0.0, "100#01"), ("b0", 0.1, "200#02"), ("b0", 0.3, "101#03")]),
    ("twice as fast", ["--replay-speed=2"], [("b0", 0.0, "100#01"), ("b0", 0.05, "200#02"), ("b0", 0.15, "101#03")]),
    ("at a quarter of the speed", ["--replay-speed=0.25"],
     [("b0", 0.0, "100#01"), ("b0", 0.4, "200#02"), ("b0", 1.2, "101#03")]),
    ("times ignored, 5 ms apart (canplayer -t -g 5)", ["--replay-gap=5"],
     [("b0", 0.0, "100#01"), ("b0", 0.005, "200#02"), ("b0", 0.01, "101#03")]),
    ("twice (canplayer -l 2)", ["--replay-loop=2"],
     [("b0", 0.0, "100#01"), ("b0", 0.1, "200#02"), ("b0", 0.3, "101#03"),
      ("b0", 0.3, "100#01"), ("b0", 0.4, "200#02"), ("b0", 0.6, "101#03")]),
    ("can0 onto b0 only (canplayer b0=can0)", ["--replay-map=b0=can0"],
     [("b0", 0.0, "100#01"), ("b0", 0.3, "101#03")]),
    ("can1 onto a scenario's second bus (canplayer chassis=can1)",
     ["--scenario=two_buses.toml", "--replay-map=chassis=can1"], [("chassis", 0.0, "200#02")]),
    ("both interfaces onto b0", ["--replay-map=b0=can0", "--replay-map=b0=can1"],
     [("b0", 0.0, "100#01"), ("b0", 0.1, "200#02"), ("b0", 0.3, "101#03")]),
]

REFUSED = [
    (["--replay-map=b0=can0", "--replay-map=b1=can1", "--boards=2"], "--replay-map plays onto one bus"),
    (["--replay-map=b7=can0"], "--replay-map: no bus named b7 (the buses: b0)"),
    (["--replay-map=b0=vcan9"], "has no frame on the interfaces --replay-map names"),
    (["--replay-gap=5", "--replay-speed=2"], "excludes"),
    (["--replay-speed=0"], "--replay-speed"),
    (["--replay-loop=0"], "--replay-loop"),
]


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    with open(os.path.join(WORK, "play.log"), "w") as f:
        f.write(LOG)
    # Board 0's two ports on buses of their own; the monitor sets both up.
    with open(os.path.join(WORK, "two_buses.toml"), "w") as f:
        f.write('[[bus]]\nname = "body"\nports = ["0.1"]\n[[bus]]\nname = "chassis"\nports = ["0.2"]\n'
                '[client]\nprogram = "monitor"\n')
    canplayer = shutil.which("canplayer")
    if canplayer:
        run = subprocess.run([canplayer, "-h"], capture_output=True, text=True, timeout=10)
        canplayer_documents(run.stdout + run.stderr)
        print("canplayer's help documents -l, -t, -g and <write-if>=<log-if> as the options claim")
    else:
        print("canplayer (can-utils) is not installed: its help is not read")
    failures = []
    for name, args, want in CASES:
        frames, err, status = play(*args)
        if status != 0 or frames != want:
            failures.append(f"{name}: status {status}, frames {frames}, not {want}\n{err}")
        else:
            print(f"ok   {name}")
    frames, err, status = play("--replay-map=b0=can0")
    if "replay     play.log: 1 frame on interfaces --replay-map leaves out, not played" not in err:
        failures.append(f"the frame left out is not counted:\n{err}")
    for args, message in REFUSED:
        _, err, status = play(*args)
        if status != 2 or message not in err:
            failures.append(f"{args}: status {status}, not refused with '{message}':\n{err}")
        else:
            print(f"ok   refused: {' '.join(args)}")
    # A pipe can be read once only.
    run = subprocess.run(["bash", "-c", f"cat play.log | {RUNNER} --replay=/dev/stdin --replay-loop=2"], cwd=WORK,
                         capture_output=True, text=True, timeout=60)
    if run.returncode != 2 or "--replay-loop: /dev/stdin is a pipe, which can be read only once" not in run.stderr:
        failures.append(f"a looped pipe: status {run.returncode}\n{run.stderr}")
    if failures:
        print("FAIL:\n" + "\n".join(failures))
        sys.exit(1)
    print("the replay's play options as canplayer's")


if __name__ == "__main__":
    main()
