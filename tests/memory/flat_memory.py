#!/usr/bin/env python3
"""A long run takes no more memory than a short one: vorncan-sim on the full-load
scenario (a peer flooding a port at about 99 % of 1 Mbit/s, the monitor printing every
frame), with its traces, stats and plot written, under an address-space limit.

The limit is the program's own: the least limit (to 4 MiB) under which a 1 s run of
the scenario ends well, plus 16 MiB. Under it, a 30 s run (some 250,000 frames more)
must end well too. A simulator that keeps some 70 bytes or more for every frame needs
more than the 16 MiB and is stopped by the limit.

Usage: flat_memory.py VORNCAN_SIM SCENARIO WORK_DIR"""
import os
import resource
import shutil
import subprocess
import sys

MIB = 1 << 20
SHORT_S = 1
LONG_S = 30
MARGIN = 16 * MIB
STEP = 4 * MIB
MOST = 2048 * MIB  # far more than any run of the scenario needs


def run(runner, scenario, work, seconds, limit):
    """Runs the scenario for `seconds` of virtual time under an address-space limit of
    `limit` bytes; returns the exit status and what the program said on stderr."""
    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        # A run stopped by the limit aborts: no core file for it.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    # One malloc arena: each further arena reserves 64 MiB of address space up front,
    # which would make the limit say more about the threads than about the stores.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    args = [runner, f"--scenario={scenario}", f"--duration={seconds}", "--trace=/dev/null",
            "--pcap=/dev/null", f"--stats={os.path.join(work, 'stats.json')}",
            f"--plot={os.path.join(work, 'plot.svg')}", "--progress=never"]
    proc = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                          preexec_fn=limited, check=False)
    return proc.returncode, proc.stderr.decode(errors="replace")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    runner, scenario, work = sys.argv[1:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    status, err = run(runner, scenario, work, SHORT_S, MOST)
    if status != 0:
        sys.exit(f"FAILED: the {SHORT_S} s run ends with status {status} even with {MOST // MIB} MiB:\n{err}")
    # The least limit that a short run fits in: fits(high), not fits(low).
    low, high = 0, MOST
    while high - low > STEP:
        middle = (low + high) // 2 // STEP * STEP
        if run(runner, scenario, work, SHORT_S, middle)[0] == 0:
            high = middle
        else:
            low = middle
    limit = high + MARGIN
    print(f"a {SHORT_S} s run fits in {high // MIB} MiB of address space;"
          f" the {LONG_S} s run gets {limit // MIB} MiB")

    status, err = run(runner, scenario, work, LONG_S, limit)
    if status != 0:
        sys.exit(f"FAILED: the {LONG_S} s run does not fit in {limit // MIB} MiB"
                 f" (status {status}): its memory grows with the run\n{err[-2000:]}")
    print(f"the {LONG_S} s run fits")


if __name__ == "__main__":
    main()
