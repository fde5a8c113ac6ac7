#!/usr/bin/env python3
"""Peak resident memory of vorncan-sim over runs of the full-load scenario
(full_load.toml beside this file) of different lengths of virtual time, each run a
process of its own (a process's peak is a high-water mark, so runs cannot share one).

Usage: peak_rss.py VORNCAN_SIM [SECONDS...]   (default 10 300 3600)

The console goes to /dev/null; the stats and the plot are written (to a scratch
directory), so that their stores take part. Prints one line per run:
"full_load_peak_rss SECONDS PEAK_KIB CPU_SECONDS FRAMES"."""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIO = os.path.join(HERE, "full_load.toml")


def run(runner, seconds, scratch):
    """One run; returns its peak resident set in KiB, its CPU seconds and its frames."""
    stats = os.path.join(scratch, "stats.json")
    with open(os.devnull, "wb") as null, open(os.path.join(scratch, "stderr.txt"), "w+b") as err:
        proc = subprocess.Popen([runner, f"--scenario={SCENARIO}", f"--duration={seconds}",
                                 f"--stats={stats}", f"--plot={os.path.join(scratch, 'plot.svg')}",
                                 "--progress=never"], stdout=null, stderr=err)
        # Reaped here rather than by subprocess, for the one process's own figures.
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            err.seek(0)
            sys.stderr.write(err.read().decode(errors="replace"))
            sys.exit(f"peak_rss.py: the {seconds} s run ended with status {proc.returncode}")
    with open(stats) as f:
        frames = sum(bus["frames"] for bus in json.load(f)["buses"])
    return usage.ru_maxrss, usage.ru_utime + usage.ru_stime, frames


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    runner = sys.argv[1]
    lengths = [int(s) for s in sys.argv[2:]] or [10, 300, 3600]
    with tempfile.TemporaryDirectory() as scratch:
        for seconds in lengths:
            peak, cpu, frames = run(runner, seconds, scratch)
            print(f"full_load_peak_rss {seconds} {peak} {cpu:.2f} {frames}", flush=True)


if __name__ == "__main__":
    main()
