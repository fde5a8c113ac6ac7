#!/usr/bin/python3
"""Prints the one table of bench/run_all.sh from the results it left in a directory:
Google Benchmark JSON files, the callgrind counts, the main job's wall times and the
simulator/python-can pairs. Where a program ran several repetitions the median counts;
a comparison with python-can is a ratio per pair of runs made back to back, and the
median of those ratios is quoted with the worst pair beside it."""
import json
import os
import statistics
import sys

RESULTS = sys.argv[1]
TARGETS = []  # (met, text)


def load(name):
    path = os.path.join(RESULTS, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]


def by_name(benchmarks):
    runs = {}
    for b in benchmarks:
        runs.setdefault(b["run_name"], []).append(b)
    return runs


def ns(b, key="cpu_time"):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b[key] * scale


def target(met, text):
    TARGETS.append((met, text))


def section(title):
    print()
    print(title)
    print("-" * len(title))


def machine():
    path = os.path.join(RESULTS, "machine.txt")
    if os.path.exists(path):
        with open(path) as f:
            print(f.read().rstrip())


def accesses():
    section("1. Register accesses per operation (simulator accounting) against the floor")
    print(f"{'operation':<22}{'accesses':>10}{'floor':>8}{'ratio':>8}   note")
    ratios = []
    for name, runs in by_name(load("access.json")).items():
        b = runs[0]
        label = name.replace("BM_", "").split("/")[0]
        ratio = b["ratio"] if b["floor"] else (1.0 if b["accesses"] == 0 else float("inf"))
        note = f"{b['status_polls']:.0f} status polls apart" if "status_polls" in b else ""
        print(f"{label:<22}{b['accesses']:>10.2f}{b['floor']:>8.0f}{ratio:>8.2f}   {note}")
        ratios.append(ratio)
    # A ratio under 1 means a wrong floor or an access skipped: only 1 is right.
    off = [r for r in ratios if abs(r - 1.0) > 1e-9]
    target(bool(ratios) and not off, f"register accesses equal to the floor on all {len(ratios)} paths"
           f" ({len(off)} not at 1" + (f": {', '.join(f'{r:.2f}' for r in off)})" if off else ")"))


def cpu():
    section("2. CPU cost per operation, register access free (free window), against 32-byte copies")
    runs = by_name(load("cpu.json"))
    counts = {}
    path = os.path.join(RESULTS, "callgrind.txt")
    if os.path.exists(path):
        with open(path) as f:
            for line in f.read().splitlines()[1:]:
                parts = line.split()
                if len(parts) == 3:
                    counts[parts[0]] = float(parts[2])
    if "SlotCopy32" not in runs or "Copy32" not in runs:
        print("(no results)")
        return
    literal_ns = statistics.median(ns(b) for b in runs["Copy32"])
    slot_ns = statistics.median(ns(b) for b in runs["SlotCopy32"])
    literal_ir = counts.get("Copy32")
    slot_ir = counts.get("SlotCopy32")
    print("Copy32: one literal 32-byte copy; SlotCopy32: the same copy from a ring slot, the index advanced")
    print(f"{'operation':<22}{'ns/frame':>10}{'x copy':>8}{'x slot':>8}{'instr/frame':>13}{'x copy':>8}{'x slot':>8}")
    order = list(counts) + sorted(n for n in runs if n not in counts)
    ratios = {}
    for name in (n for n in order if n in runs):
        reps = runs[name]
        median = statistics.median(ns(b) for b in reps)
        per_frame = median / reps[0].get("frames_per_step", 1)
        ratios[name] = (per_frame / literal_ns, per_frame / slot_ns)
        ir = counts.get(name)
        if ir is not None and literal_ir and slot_ir:
            ir_text = f"{ir:>13.0f}{ir / literal_ir:>8.1f}{ir / slot_ir:>8.1f}"
        else:
            ir_text = f"{'-':>13}{'-':>8}{'-':>8}"
        print(f"{name:<22}{per_frame:>10.2f}{ratios[name][0]:>8.2f}{ratios[name][1]:>8.2f}{ir_text}")
    print(f"(median of {len(runs['SlotCopy32'])} repetitions, CPU time; instructions from callgrind)")
    pop = ratios.get("RingPop", (99, 99))
    target(pop[1] <= 4, f"ring pop within 4x of the slot copy ({pop[1]:.2f}x; {pop[0]:.2f}x the literal copy)")
    isr = {k: v for k, v in ratios.items() if k.startswith("Isr") and k != "IsrFourPortsStd8"}
    worst = max(isr, key=lambda k: isr[k][1])
    four = ratios.get("IsrFourPortsStd8", (0, 0))
    target(isr[worst][1] <= 8, f"interrupt routine per frame within 8x of the slot copy (worst single-port case"
           f" {worst} {isr[worst][1]:.2f}x, {isr[worst][0]:.2f}x the literal copy; four ports {four[1]:.2f}x)")


def read_json(path):
    with open(path) as f:
        return [b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]


def poll_line():
    """The send and receive's CPU time per frame against its status polls per frame, at
    each read cost a median: the least-squares line through them, as (ns per poll, ns
    at no polls, the points as text), or None with fewer than two read costs."""
    points = []
    for name, reps in sorted(by_name(load("poll_cost.json")).items()):
        frame_ns = statistics.median(1e9 / b["frames_per_cpu_s"] for b in reps)
        polls = statistics.median(b["status_polls_per_frame"] for b in reps)
        points.append((polls, frame_ns, int(name.split("/")[1])))
    if len(points) < 2:
        return None
    mean_x = statistics.fmean(x for x, _, _ in points)
    mean_y = statistics.fmean(y for _, y, _ in points)
    slope = sum((x - mean_x) * (y - mean_y) for x, y, _ in points) / sum((x - mean_x) ** 2 for x, _, _ in points)
    text = ", ".join(f"{x:.0f} polls {y:.0f} ns at {c} ns a read" for x, y, c in sorted(points))
    return slope, mean_y - slope * mean_x, text


def simulator():
    section("3. The simulator")
    rows = []
    path = os.path.join(RESULTS, "read_path.txt")
    if os.path.exists(path):
        with open(path) as f:
            parts = f.read().split()
        if len(parts) == 6:
            sim, floor, ratio = float(parts[1]), float(parts[3]), float(parts[5])
            rows.append(("one status read: instructions, simulator / floor", f"{sim:.1f} / {floor:.1f}",
                         f"{ratio:.2f}x; the image polling through its PLT (bench/read_path)"))
            target(ratio <= 1.5, f"one simulated read within 1.5x of the floor's instructions ({ratio:.2f}x)")
    speed = by_name(load("sim_speed.json"))
    if "BM_StatusReads" in speed:
        rate = statistics.median(b["accesses_per_s"] for b in speed["BM_StatusReads"])
        rows.append(("register accesses per second (status polls)", f"{rate / 1e6:.1f} M/s", "median of 3"))
    path = os.path.join(RESULTS, "runner.txt")
    if os.path.exists(path):
        with open(path) as f:
            walls = [float(x) for x in f.read().split()]
        if walls:
            median = statistics.median(walls)
            load_path = os.path.join(RESULTS, "runner_load.txt")
            at_load = ""
            if os.path.exists(load_path):
                with open(load_path) as f:
                    at_load = f"; load average {f.read().split()[0]} at the start"
            rows.append(("main job, README's build (default preset), wall", f"{median:.2f} s",
                         f"median of {len(walls)}; {min(walls):.2f} to {max(walls):.2f} s{at_load}"))
            times_path = os.path.join(RESULTS, "runner_times.txt")
            if os.path.exists(times_path):
                with open(times_path) as f:
                    cpus = [float(p[1]) + float(p[2]) for p in (line.split() for line in f) if len(p) == 3]
                if cpus:
                    rows.append(("main job, README's build (default preset), CPU", f"{statistics.median(cpus):.2f} s",
                                 f"median of {len(cpus)}; user and system"))
            target(median < 1.0, f"main job under 1 s as the README builds and runs it (median {median:.2f} s)")
    path = os.path.join(RESULTS, "runner_busy.txt")
    if os.path.exists(path):
        with open(path) as f:
            pairs = [tuple(float(x) for x in line.split()) for line in f if line.strip()]
        if pairs:
            ratios = [beside / alone for alone, beside in pairs]
            median = statistics.median(ratios)
            rows.append(("main job beside a busy process on its core, per pair", f"{median:.2f}x",
                         f"median of {len(pairs)} pairs (alone {statistics.median(a for a, _ in pairs):.2f} s,"
                         f" beside {statistics.median(b for _, b in pairs):.2f} s)"))
            target(median <= 1.5, f"main job within 1.5x of itself beside a busy process on its core ({median:.2f}x)")
    fulls, sends, pys = [], [], []
    n = 1
    while os.path.exists(os.path.join(RESULTS, f"pair-{n}.json")):
        # A benchmark that counts the process's CPU time is named ".../process_time".
        runs = {name.split("/")[0]: reps for name, reps in by_name(read_json(os.path.join(RESULTS, f"pair-{n}.json"))).items()}
        py = {}
        py_path = os.path.join(RESULTS, f"pair-{n}-python.txt")
        if os.path.exists(py_path):
            with open(py_path) as f:
                py = dict((line.split()[0], float(line.split()[1])) for line in f if len(line.split()) == 2)
        if "BM_FullLoadReceive" in runs:
            fulls.append(runs["BM_FullLoadReceive"][0])
        if "BM_SendReceive" in runs:
            sends.append(runs["BM_SendReceive"][0])
            pys.append(py.get("python_can_send_recv_per_cpu_s"))
        n += 1
    if fulls:
        speedups = [b["virtual_per_real"] for b in fulls]
        median = statistics.median(speedups)
        rows.append(("full load, receiving port: speed-up over real time", f"{median:.0f}x",
                     f"median of {len(fulls)}; {min(speedups):.0f} to {max(speedups):.0f}x; routine inline, client popping"))
        target(median >= 300, f"simulator at least 300x real time at full load, CPU time (median {median:.0f}x)")
        fps = statistics.median(b["frames_per_real_s"] for b in fulls)
        rows.append(("full load, receiving port: frames per CPU second", f"{fps / 1e3:.0f} k/s",
                     f"{fulls[0]['accesses_per_frame']:.1f} accesses/frame"))
    counted = os.path.join(RESULTS, "full_load.callgrind")
    frames = [b["frames"] for b in load("full_load_counted.json")]
    if os.path.exists(counted) and frames and frames[0]:
        with open(counted) as f:
            totals = [line.split()[1] for line in f if line.startswith(("totals:", "summary:"))]
        if totals:
            per_frame = int(totals[0]) / frames[0]
            rows.append(("full load, receiving port: instructions per frame", f"{per_frame:.0f}",
                         f"callgrind, {frames[0]:.0f} frames; the peer's feeding included"))
            target(per_frame <= 3150, f"full-load receive at most 3,150 instructions per frame ({per_frame:.0f})")
    paired = [(b["frames_per_cpu_s"], p) for b, p in zip(sends, pys) if p and "frames_per_cpu_s" in b]
    if paired:
        ratios = [s / p for s, p in paired]
        median = statistics.median(ratios)
        rows.append(("send and receive through the library: frames per CPU second",
                     f"{statistics.median(s for s, _ in paired) / 1e3:.0f} k/s",
                     "CAN_SendMsg on port 1, the routine and CAN_ReceiveMsg on port 2"))
        send = sends[0]
        if "status_polls_per_frame" in send:
            polls = send["status_polls_per_frame"]
            note = f"{send['accesses_per_frame']:.0f} register accesses a frame in all"
            rows.append(("send and receive: status polls per frame while the frame is sent", f"{polls:.0f}", note))
        line = poll_line()
        if line:
            slope, rest, points = line
            rows.append(("send and receive: CPU per status poll (line over read costs)", f"{slope:.2f} ns",
                         f"{points}; {rest:.0f} ns a frame besides its polls"))
        counted = os.path.join(RESULTS, "send_receive.callgrind")
        frames = [b["frames"] for b in load("send_receive_counted.json")]
        if os.path.exists(counted) and frames and frames[0]:
            with open(counted) as f:
                totals = [line.split()[1] for line in f if line.startswith(("totals:", "summary:"))]
            if totals:
                rows.append(("send and receive: instructions per frame", f"{int(totals[0]) / frames[0]:.0f}",
                             f"callgrind, {frames[0]:.0f} frames"))
        rows.append(("python-can virtual bus, send and recv: frames per CPU second",
                     f"{statistics.median(p for _, p in paired) / 1e3:.0f} k/s", "two bus objects, one process"))
        rows.append(("ratio to python-can, the same work per CPU second, per pair", f"{median:.1f}x",
                     f"median of {len(ratios)} pairs; worst {min(ratios):.1f}x; 10x allows"
                     f" {1e9 / (10 * statistics.median(p for _, p in paired)):.0f} ns a frame"))
        target(median >= 10, f"at least 10x python-can's virtual bus, send and receive per CPU second (median of"
               f" {len(ratios)} pairs {median:.1f}x, worst pair {min(ratios):.1f}x)")
    path = os.path.join(RESULTS, "memory.txt")
    if os.path.exists(path):
        with open(path) as f:
            peaks = [(int(p[1]), int(p[2]), int(p[4])) for p in (line.split() for line in f) if len(p) == 5]
        for seconds, kib, frames in peaks:
            rows.append((f"full-load scenario, {seconds} s of virtual time: peak RSS", f"{kib / 1024:.1f} MiB",
                         f"{frames} frames; the monitor printing each"))
        if len(peaks) >= 2:
            first, last = peaks[0], peaks[-1]
            growth = last[1] / first[1]
            target(growth <= 1.2 and last[1] < 64 * 1024,
                   f"peak memory of a {last[0]} s full-load run within 1.2x of a {first[0]} s run and under 64 MiB"
                   f" ({growth:.2f}x, {last[1] / 1024:.1f} MiB)")
    bus = by_name(load("can_bus.json"))
    if "BM_FullLoadOneMbit" in bus:
        median = statistics.median(b["virtual_per_real"] for b in bus["BM_FullLoadOneMbit"])
        rows.append(("full load, bus segment alone: speed-up", f"{median:.0f}x", "can_bus_bench, median of 3"))
    for label, value, note in rows:
        print(f"{label:<64}{value:>14}   {note}")


def scale():
    section("4. Scale: the whole simulator's CPU per frame, buses out of step, routine inline")
    runs = by_name(load("scale.json"))
    if not runs:
        print("(no results)")
        return
    table = {}
    for name, reps in runs.items():
        parts = name.split("/")
        ports, percent = int(parts[1]), int(parts[2])
        table[(ports, percent)] = statistics.median(b["cpu_ns_per_frame"] for b in reps)
    loads = sorted({p for _, p in table})
    port_counts = sorted({n for n, _ in table})
    print(f"{'ports':>5}" + "".join(f"{f'{p} % load':>14}" for p in loads) + "   (ns of CPU per frame, median)")
    for n in port_counts:
        print(f"{n:>5}" + "".join(f"{table.get((n, p), float('nan')):>14.0f}" for p in loads))
    worst = 0.0
    for p in loads:
        base = table[(port_counts[0], p)]
        growth = max(table[(n, p)] for n in port_counts) / base
        worst = max(worst, growth)
        print(f"at {p} % load: the most any port count costs against {port_counts[0]}: {growth:.2f}x")
    target(worst <= 1.2, f"cost per frame within 20% from 1 to 32 ports, buses out of step, at 10, 50 and 100 %"
           f" load (at most {worst:.2f}x the 1-port cost)")
    counted = {}
    for p in loads:
        for n in (1, 32):
            cg = os.path.join(RESULTS, f"scale-{n}-{p}.callgrind")
            js = os.path.join(RESULTS, f"scale-{n}-{p}.json")
            if not (os.path.exists(cg) and os.path.exists(js)):
                continue
            totals = [line.split()[1] for line in open(cg) if line.startswith(("totals:", "summary:"))]
            frames = [b["frames"] for b in read_json(js) if b["name"].startswith("BM_OutOfStep")]
            if totals and frames and frames[0]:
                counted[(n, p)] = int(totals[0]) / frames[0]
    growths = []
    for p in loads:
        if (1, p) in counted and (32, p) in counted:
            growths.append(counted[(32, p)] / counted[(1, p)])
            print(f"at {p} % load: instructions per frame (callgrind), 1 port {counted[(1, p)]:.0f},"
                  f" 32 ports {counted[(32, p)]:.0f}: {growths[-1]:.2f}x")
    if growths:
        target(max(growths) <= 1.15, f"instructions per frame within 1.15x from 1 to 32 ports, buses out of step, at"
               f" {len(growths)} loads (at most {max(growths):.2f}x)")


def main():
    machine()
    accesses()
    cpu()
    simulator()
    scale()
    section("Targets")
    for met, text in TARGETS:
        print(f"[{'met' if met else 'NOT met'}] {text}")


if __name__ == "__main__":
    main()
