"""Hostile files and streams given to vorncan-sim: each case ends within its time limit
with its exit status and its message, keeps memory bounded, and loses nothing
silently (an input is never overwritten, a failed write is never counted).

Usage: hostile_input.py VORNCAN_SIM WORK
"""
import os
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

RUNNER, WORK = sys.argv[1], sys.argv[2]
LIMIT = 60  # seconds any one case may take


def path(name):
    return os.path.join(WORK, name)


def write(name, text):
    with open(path(name), "w") as f:
        f.write(text)
    return path(name)


def lines(*frames):
    return "".join(f"{frame}\n" for frame in frames)


GOOD = lines("(1.000000) can0 123#11", "(1.100000) can0 124#2233")
SCENARIO = "[end]\nframes = 1\n"


def setup():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    write("good.log", GOOD)
    write("keep.toml", SCENARIO)
    write("keep.so", GOOD)  # never loaded: the run is refused before that
    write("monitor.toml", '[[peer]]\nname = "p"\nbus = "b0"\n[[event]]\nat = 0.5\naction = "send"\npeer = "p"\n'
                          'id = 1\n[client]\nprogram = "monitor"\n')
    # rxtest's frames always acknowledged by port 2, and nothing that ends the run.
    write("endless.toml", '[[event]]\nat = 0.001\naction = "corrupt"\nbus = "b0"\nbit = 20\n')
    write("keep.log", GOOD)
    os.link(path("keep.log"), path("hard.log"))
    os.symlink("keep.log", path("sym.log"))
    os.mkdir(path("dir"))
    # A hole of 10^10 s between two frames; a line that goes back in time.
    write("gap.log", lines("(0.000000) b0 123#11", "(9999999999.000000) b0 123#22", "(5.000000) b0 124#"))
    # Frames 59 s apart (no gap shortened) for longer than a day.
    write("long.log", "".join(f"({59 * n}.000000) b0 123#\n" for n in range(1500)))
    # 10,000 frames stamped at one instant: a backlog of some 1.3 s.
    write("burst.log", "(1.000000) b0 123#1122334455667788\n" * 10000)
    # 30 000 frames 20 us apart on a bus that needs some 130 us for each.
    write("slow.log", "".join(f"(0.{20 * n:06d}) b0 321#0102030405060708\n" for n in range(30000)))
    # A 30-bit identifier is no frame and no error frame.
    write("id30.log", lines("(1.000000) b0 3FFFFFFF#00"))
    write("id30mixed.log", lines("(1.000000) b0 3FFFFFFF#00", "(1.5) b0 20000080#0000000000000000", "(2.0) b0 123#"))
    # 40 MB of lines that are not frames, one good line first.
    with open(path("junk.log"), "w") as f:
        f.write("(0.000000) b0 123#11\n")
        f.writelines(f"junk line {n} that is not a frame\n" for n in range(1_200_000))


# Each case: name, arguments, expected status, text each of stderr must hold, and
# optionally text it must not hold, a shell pipe feeding stdin, a stdout file, and a
# check run afterwards.
def unchanged(name, text=GOOD):
    def check():
        with open(path(name)) as f:
            assert f.read() == text, f"{name} was changed"
    return check


def file_is_empty(name):
    def check():
        assert os.path.getsize(path(name)) == 0, f"{name} holds {os.path.getsize(path(name))} bytes"
    return check


CASES = [
    dict(name="endless zeros", args=["--replay=/dev/zero"], status=2,
         stderr=["vorncan-sim: /dev/zero is not a regular file or a pipe"]),
    dict(name="endless random bytes", args=["--replay=/dev/urandom"], status=2,
         stderr=["vorncan-sim: /dev/urandom is not a regular file or a pipe"]),
    dict(name="zeros through a pipe", args=["--replay=/dev/stdin"], feed="cat /dev/zero", status=2,
         stderr=["vorncan-sim: /dev/stdin has no good line in its first 1 MiB; nothing to replay"]),
    dict(name="random bytes through a pipe", args=["--replay=/dev/stdin"], feed="cat /dev/urandom", status=2,
         stderr=["has no good line in its first 1 MiB; nothing to replay"]),
    dict(name="zeros after a good line", args=["--replay=/dev/stdin"],
         feed="(printf '(1.0) b0 123#11\\n'; cat /dev/zero)", status=1,
         stderr=["vorncan-sim: /dev/stdin: no good line in the 1 MiB after line 1; the rest is not read",
                 "replay     /dev/stdin: 1 of 1 frames sent"]),
    dict(name="a good log through a pipe", args=["--replay=/dev/stdin"], feed=f"cat {path('burst.log')}", status=0,
         stderr=["replay     /dev/stdin: 10000 of 10000 frames sent"]),
    dict(name="a directory", args=[f"--replay={path('dir')}"], status=2,
         stderr=[f"vorncan-sim: {path('dir')} is a directory, not a candump log"]),
    dict(name="a log of 40 MB in bounded memory", args=[f"--replay={path('junk.log')}"], status=0, max_rss_mb=80,
         stderr=[f"{path('junk.log')}: 1199980 more such lines not shown",
                 "1 of 1 frames sent, 0 unacknowledged attempts; 1200000 lines skipped"]),
    dict(name="a hole of 10^10 s", args=[f"--replay={path('gap.log')}"], status=0,
         stderr=[f"{path('gap.log')}:2: gap of 9999999999 s before this line shortened to 60 s",
                 f"{path('gap.log')}:3: stamped earlier than a line before it; sent right after the frame before it",
                 "3 of 3 frames sent",
                 "1 lines stamped out of order, 1 gaps shortened to 60 s"]),
    dict(name="a log longer than a day", args=[f"--replay={path('long.log')}"], status=2,
         stderr=["its frames span 88441 s of virtual time even with every gap longer than 60 s shortened; a run "
                 "lasts at most 86400 s"]),
    dict(name="frames all due at once", args=[f"--replay={path('burst.log')}"], status=0,
         stderr=["10000 of 10000 frames sent"], not_stderr=["not sent", "given up"]),
    dict(name="frames faster than the bus", args=[f"--replay={path('slow.log')}"], status=0,
         stderr=["30000 of 30000 frames sent"], not_stderr=["not sent", "given up"]),
    dict(name="... unless allowed", args=["--replay=/dev/stdin", "--allow-drops"],
         feed="(printf '(1.0) b0 123#11\\n'; cat /dev/zero)", status=0,
         stderr=["the rest of /dev/stdin was not read (allowed by --allow-drops)"]),
    dict(name="a 30-bit identifier alone", args=[f"--replay={path('id30.log')}"], status=2,
         stderr=[f"{path('id30.log')}:1: line skipped: extended identifier above 1FFFFFFF",
                 "has no good line; nothing to replay"]),
    dict(name="a 30-bit identifier among frames", args=[f"--replay={path('id30mixed.log')}"], status=0,
         stderr=[f"{path('id30mixed.log')}:1: line skipped: extended identifier above 1FFFFFFF",
                 "1 of 1 frames sent, 0 unacknowledged attempts; 1 lines skipped, 1 error frames not replayed"]),
    dict(name="trace over the replayed log", args=[f"--replay={path('keep.log')}", f"--trace={path('keep.log')}"],
         status=2, check=unchanged("keep.log"),
         stderr=[f"--trace {path('keep.log')} is the same file as the input --replay {path('keep.log')}"]),
    dict(name="pcap over the replayed log", args=[f"--replay={path('keep.log')}", f"--pcap={path('keep.log')}"],
         status=2, check=unchanged("keep.log"), stderr=["writing it would destroy the input"]),
    dict(name="trace on a hard link of the log", args=[f"--replay={path('keep.log')}", f"--trace={path('hard.log')}"],
         status=2, check=unchanged("keep.log"), stderr=[f"--trace {path('hard.log')} is the same file as the input"]),
    dict(name="pcap on a symbolic link to the log", args=[f"--replay={path('keep.log')}", f"--pcap={path('sym.log')}"],
         status=2, check=unchanged("keep.log"), stderr=[f"--pcap {path('sym.log')} is the same file as the input"]),
    dict(name="trace and pcap on one new file", args=[f"--trace={path('new.out')}", f"--pcap={WORK}/./new.out"],
         status=2, check=lambda: None if not os.path.exists(path("new.out")) else (_ for _ in ()).throw(
             AssertionError("new.out was made")),
         stderr=["--trace and --pcap are the same file", "two outputs would corrupt each other"]),
    dict(name="statistics over the replayed log", args=[f"--replay={path('keep.log')}", f"--stats={path('sym.log')}"],
         status=2, check=unchanged("keep.log"), stderr=[f"--stats {path('sym.log')} is the same file as the input"]),
    dict(name="trace on the console", args=[f"--replay={path('good.log')}", "--trace=/dev/stdout"], status=2,
         stdout="console.out", check=file_is_empty("console.out"),
         stderr=["--trace and the console on stdout are the same file (/dev/stdout)"]),
    dict(name="a refused log leaves the trace alone",
         args=[f"--replay={path('id30.log')}", f"--trace={path('keep.log')}"], status=2,
         check=unchanged("keep.log"), stderr=["has no good line"]),
    dict(name="a trace that cannot be written", args=[f"--replay={path('burst.log')}", "--trace=/dev/full"],
         status=1,
         stderr=["vorncan-sim: writing /dev/full failed: No space left on device; the trace ends after 0 records",
                 "trace      /dev/full: 0 frames, 0 error frames, 0 state changes; then a write failed, nothing after it written"]),
    dict(name="an image directory that is not there", args=["--image-dir=/nonexistent"], status=2,
         stderr=["vorncan-sim: --image-dir /nonexistent: No such file or directory"]),
    dict(name="an image directory without the library", args=[f"--image-dir={path('dir')}"], status=2,
         stderr=[f"vorncan-sim: --image-dir {path('dir')}: no readable VORNCAN_RTX.so in it"]),
    dict(name="a directory as the scenario", args=[f"--scenario={path('dir')}"], status=2,
         stderr=[f"vorncan-sim: {path('dir')} is a directory, not a scenario file"]),
    dict(name="an endless device as the scenario", args=["--scenario=/dev/zero"], status=2,
         stderr=["vorncan-sim: /dev/zero is not a regular file or a pipe"]),
    dict(name="trace over the scenario", args=[f"--scenario={path('keep.toml')}", f"--trace={path('keep.toml')}"],
         status=2, check=unchanged("keep.toml", SCENARIO),
         stderr=[f"--trace {path('keep.toml')} is the same file as the input --scenario {path('keep.toml')}"]),
    dict(name="plot over the scenario", args=[f"--scenario={path('keep.toml')}", f"--plot={path('keep.toml')}"],
         status=2, check=unchanged("keep.toml", SCENARIO), stderr=["writing it would destroy the input"]),
    dict(name="statistics over the client image", args=[f"--client={path('keep.so')}", f"--stats={path('keep.so')}"],
         status=2, check=unchanged("keep.so"),
         stderr=[f"--stats {path('keep.so')} is the same file as the input the client image {path('keep.so')}"]),
    # A bare name is the file in the working directory, not a library the dynamic
    # loader finds on its own path.
    dict(name="a client named like a system library", args=["--client=libm.so.6"], status=2,
         stderr=["vorncan-sim: cannot read libm.so.6: No such file or directory"]),
    dict(name="a missing client leaves the trace alone",
         args=[f"--client={path('missing.so')}", f"--trace={path('keep.log')}"], status=2,
         check=unchanged("keep.log"), stderr=[f"cannot read {path('missing.so')}: No such file or directory"]),
    # A client that is there but cannot be bound (not a shared object): both images
    # are bound before any output opens, so the refused run leaves the trace, the
    # capture and the report as they were, and the library never starts.
    dict(name="a client that cannot be bound leaves every output alone",
         args=[f"--client={path('keep.so')}", f"--trace={path('keep.log')}", f"--pcap={path('keep.toml')}",
               f"--stats={path('good.log')}"], status=1,
         check=lambda: [unchanged(name, text)() for name, text in
                        (("keep.log", GOOD), ("keep.toml", SCENARIO), ("good.log", GOOD))],
         stderr=[f"vorncan-sim: keep not started: cannot bind the program image: {path('keep.so')}: ",
                 "; no output was opened"], not_stderr=["VORNCAN_RTX resident"]),
    dict(name="a directory as the client", args=[f"--client={path('dir')}"], status=2,
         stderr=[f"{path('dir')} is a directory, not a client image"]),
    # The monitor ends by itself only with a replay or an slcan session; a timeline of
    # its own was dropped unplayed with status 0.
    dict(name="a monitor scenario without an end", args=[f"--scenario={path('monitor.toml')}"], status=2,
         stderr=[f"the monitor would end before {path('monitor.toml')}'s timeline plays: give the file an [end], "
                 "or give --duration or --frames"]),
    dict(name="... played with a bound", args=[f"--scenario={path('monitor.toml')}", "--frames=1"], status=0,
         stderr=["peer p      on b0: 1 frame sent", "monitor    stopped by the runner (--frames)"]),
    # rxtest ends only once its sends fail: against this file it ran for ever, in silence.
    dict(name="an rxtest scenario that nothing ends", args=[f"--scenario={path('endless.toml')}"], status=2,
         stderr=[f"rxtest would run for ever against {path('endless.toml')}: it ends only once its sends from "
                 "port 0.1 fail, and nothing in the file takes their acknowledgement away"]),
    dict(name="... played with a bound", args=[f"--scenario={path('endless.toml')}", "--frames=5"], status=0,
         stderr=["rxtest     stopped by the runner (--frames)"]),
    # A refused --slcan truncated the traces it was given: they opened first.
    dict(name="a refused slcan link leaves the trace alone",
         args=[f"--slcan=b0:{path('good.log')}", f"--trace={path('keep.log')}", f"--pcap={path('never.pcap')}"],
         status=2, check=lambda: (unchanged("keep.log")(), None if not os.path.exists(path("never.pcap")) else
                                  (_ for _ in ()).throw(AssertionError("never.pcap was made"))),
         stderr=[f"--slcan: {path('good.log')} exists and is not a link; it stays as it is"]),
    dict(name="an slcan bus that is not there leaves the trace alone",
         args=["--slcan=nobus", f"--trace={path('keep.log')}"], status=2, check=unchanged("keep.log"),
         stderr=["--slcan: no bus named nobus (the buses: b0)"]),
    dict(name="an slcan link on the trace", args=[f"--slcan=b0:{path('keep.log')}", f"--trace={path('keep.log')}"],
         status=2, check=unchanged("keep.log"),
         stderr=[f"--trace and the --slcan link are the same file ({path('keep.log')})"]),
    # The reports were checked by truncating them, after the traces had been opened.
    dict(name="a report that cannot be written leaves the trace alone",
         args=[f"--trace={path('keep.log')}", f"--stats={path('dir')}/none/run.json"], status=2,
         check=unchanged("keep.log"), stderr=[f"cannot write {path('dir')}/none/run.json: No such file or directory"]),
    dict(name="a refused run leaves the old report alone", args=["--slcan=nobus", f"--stats={path('keep.log')}"],
         status=2, check=unchanged("keep.log"), stderr=["--slcan: no bus named nobus"]),
    dict(name="several outputs on /dev/null", args=[f"--replay={path('good.log')}", "--trace=/dev/null",
                                                    "--pcap=/dev/null"], status=0, stderr=["2 of 2 frames sent"]),
]


def run(case):
    stdout = open(path(case["stdout"]), "w") if "stdout" in case else subprocess.DEVNULL
    command = [RUNNER, *case["args"]]
    if "feed" in case:
        feeder = subprocess.Popen(["bash", "-c", case["feed"]], stdout=subprocess.PIPE)
        stdin = feeder.stdout
    else:
        feeder, stdin = None, subprocess.DEVNULL
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    started = time.monotonic()
    env = dict(os.environ)
    if "max_rss_mb" in case:
        # The address sanitizer keeps freed memory in quarantine, which would count.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    proc = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, text=True, env=env)
    if stdin is not subprocess.DEVNULL:
        stdin.close()
    try:
        _, err = proc.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        return f"still running after {LIMIT} s\n{err}"
    finally:
        if feeder:
            feeder.kill()
            feeder.wait()
        if stdout is not subprocess.DEVNULL:
            stdout.close()
    took = time.monotonic() - started
    problems = []
    if proc.returncode != case["status"]:
        problems.append(f"exit status {proc.returncode}, not {case['status']}")
    for text in case["stderr"]:
        if text not in err:
            problems.append(f"stderr lacks: {text}")
    for text in case.get("not_stderr", []):
        if text in err:
            problems.append(f"stderr holds: {text}")
    if "max_rss_mb" in case:
        # ru_maxrss of the children is the largest any child reached; this one is the
        # only child that reads the log.
        rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        if rss > before and rss > case["max_rss_mb"] * 1024:
            problems.append(f"peak memory {rss // 1024} MB, more than {case['max_rss_mb']} MB")
    if "check" in case:
        try:
            case["check"]()
        except AssertionError as error:
            problems.append(str(error))
    if problems:
        return "\n  ".join(problems) + "\n--- stderr:\n" + err
    print(f"ok   {case['name']} ({took:.1f} s)")
    return None


def start_on_fifo(role, name):
    """The runner with a new FIFO as its --replay or --trace, and the first line it
    prints (what it waits for), or "" when none came in time."""
    fifo = path(name)
    os.mkfifo(fifo)
    args = [f"--replay={fifo}"] if role == "replay" else [f"--replay={path('good.log')}", f"--trace={fifo}"]
    proc = subprocess.Popen([RUNNER, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    first = []
    reader = threading.Thread(target=lambda: first.append(proc.stderr.readline()), daemon=True)
    reader.start()
    reader.join(LIMIT)
    return fifo, proc, first[0] if first else ""


def finish(proc, first):
    """All the runner printed, once it has ended (killed after LIMIT s)."""
    try:
        rest = proc.communicate(timeout=LIMIT)[1]
    except subprocess.TimeoutExpired:
        proc.kill()
        rest = proc.communicate()[1]
    return first + rest


def fifo_cases():
    """A FIFO given to --replay or --trace: the runner says what it waits for, and goes
    on once the other side is opened; or, when no program opens it, one Ctrl-C ends the
    wait and the runner (before, only a second signal did)."""
    failures = []
    for role in ("replay", "trace"):
        fifo, proc, first = start_on_fifo(role, f"{role}.fifo")
        waiting = "is a FIFO: waiting for a program to write to it" if role == "replay" else \
            "is a FIFO: waiting for a program to read it"
        got = []
        if waiting in first:
            if role == "replay":
                with open(fifo, "w") as f:
                    f.write(GOOD)
            else:
                with open(fifo) as f:
                    got = f.readlines()
        err = finish(proc, first)
        if waiting not in err or proc.returncode != 0 or (role == "trace" and len(got) != 2):
            failures.append(f"FAIL a FIFO given to --{role}: status {proc.returncode}, "
                            f"{len(got)} trace lines\n{err}")
        else:
            print(f"ok   a FIFO given to --{role}")

        fifo, proc, first = start_on_fifo(role, f"{role}-alone.fifo")
        proc.send_signal(signal.SIGINT)
        err = finish(proc, first)
        if proc.returncode != 130 or f"the wait for {fifo} was stopped" not in err:
            failures.append(f"FAIL one SIGINT while a FIFO given to --{role} waits: status {proc.returncode}\n{err}")
        else:
            print(f"ok   one SIGINT while a FIFO given to --{role} waits")

    # A scenario read from a FIFO with no writer: the signals were blocked already, so
    # only SIGKILL ended the runner.
    fifo = path("scenario.fifo")
    os.mkfifo(fifo)
    proc = subprocess.Popen([RUNNER, f"--scenario={fifo}"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    finish(proc, "")
    if proc.returncode != -signal.SIGINT:
        failures.append(f"FAIL one SIGINT while the scenario's FIFO waits: status {proc.returncode}")
    else:
        print("ok   one SIGINT while the scenario's FIFO waits")
    return failures


def main():
    setup()
    failures = []
    for case in CASES:
        problem = run(case)
        if problem:
            failures.append(f"FAIL {case['name']}: {problem}")
    failures += fifo_cases()
    for failure in failures:
        print(failure)
    if failures:
        sys.exit(1)
    print(f"{len(CASES) + 5} hostile inputs answered")


if __name__ == "__main__":
    main()
