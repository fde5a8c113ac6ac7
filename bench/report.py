#!/usr/bin/python3
"""Prints the one table of bench/run_all.sh from the results it left in a directory:
Google Benchmark JSON files, the callgrind counts, the runner's wall times and
python-can's figure. Where a program ran several repetitions, the least disturbed one
counts: the minimum time (the machine may be shared; nothing makes a run faster than
its code allows)."""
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
    worst = 0.0
    for name, runs in by_name(load("access.json")).items():
        b = runs[0]
        label = name.replace("BM_", "").split("/")[0]
        ratio = b["ratio"] if b["floor"] else (1.0 if b["accesses"] == 0 else float("inf"))
        note = f"{b['status_polls']:.0f} status polls apart" if "status_polls" in b else ""
        print(f"{label:<22}{b['accesses']:>10.2f}{b['floor']:>8.0f}{ratio:>8.2f}   {note}")
        worst = max(worst, ratio if b["floor"] else (1.0 if b["accesses"] == 0 else float("inf")))
    target(worst <= 1.0, f"register accesses equal to the floor everywhere (worst ratio {worst:.2f})")


def cpu():
    section("2. CPU cost per operation, register access free (free window), against a 32-byte slot copy")
    runs = by_name(load("cpu.json"))
    counts = {}
    path = os.path.join(RESULTS, "callgrind.txt")
    if os.path.exists(path):
        with open(path) as f:
            for line in f.read().splitlines()[1:]:
                parts = line.split()
                if len(parts) == 3:
                    counts[parts[0]] = float(parts[2])
    if "SlotCopy32" not in runs:
        print("(no results)")
        return
    floor_ns = min(ns(b) for b in runs["SlotCopy32"])
    floor_ir = counts.get("SlotCopy32")
    print(f"{'operation':<22}{'ns/step':>9}{'ns/frame':>10}{'x copy':>8}{'instr/frame':>13}{'x copy':>8}")
    # The operations in the order the programs list them (the instruction counts keep
    # it); the timed runs come interleaved at random.
    order = list(counts) + sorted(n for n in runs if n not in counts)
    ratios = {}
    for name in (n for n in order if n in runs):
        reps = runs[name]
        best = min(ns(b) for b in reps)
        frames = reps[0].get("frames_per_step", 1)
        per_frame = best / frames
        ratio = per_frame / floor_ns
        ratios[name] = ratio
        ir = counts.get(name)
        ir_text = f"{ir:>13.0f}{ir / floor_ir:>8.1f}" if ir is not None and floor_ir else f"{'-':>13}{'-':>8}"
        print(f"{name:<22}{best:>9.2f}{per_frame:>10.2f}{ratio:>8.2f}{ir_text}")
    print(f"(minimum of {len(runs['SlotCopy32'])} repetitions, CPU time; instructions from callgrind)")
    target(ratios.get("RingPop", 99) <= 4, f"ring pop within 4x of the copy ({ratios.get('RingPop', 0):.2f}x)")
    worst_isr = max(v for k, v in ratios.items() if k.startswith("Isr") and k != "IsrFourPortsStd8")
    target(worst_isr <= 8, f"interrupt routine per frame within 8x of the copy (worst single-port case {worst_isr:.2f}x,"
           f" four ports {ratios.get('IsrFourPortsStd8', 0):.2f}x per frame)")


def simulator():
    section("3. The simulator")
    speed = by_name(load("sim_speed.json"))
    bus = by_name(load("can_bus.json"))
    rows = []
    if "BM_StatusReads" in speed:
        rate = max(b["accesses_per_s"] for b in speed["BM_StatusReads"])
        rows.append(("register accesses per second (status polls)", f"{rate / 1e6:.1f} M/s", ""))
    py = None
    path = os.path.join(RESULTS, "python_can.txt")
    if os.path.exists(path):
        with open(path) as f:
            text = f.read().split()
            if len(text) == 2:
                py = float(text[1])
    full = speed.get("BM_FullLoadReceive")
    if full:
        best = max(full, key=lambda b: b["virtual_per_real"])
        rows.append(("full load, receiving port: speed-up over real time", f"{best['virtual_per_real']:.0f}x",
                     "controller, routine inline, client popping"))
        rows.append(("full load, receiving port: frames per real second", f"{best['frames_per_real_s'] / 1e3:.0f} k/s",
                     f"{best['frames_per_virtual_s']:.0f} per virtual s, {best['accesses_per_frame']:.1f} accesses/frame"))
        target(best["virtual_per_real"] >= 100, f"simulator at least 100x real time at full load ({best['virtual_per_real']:.0f}x)")
    if "BM_FullLoadOneMbit" in bus:
        best = max(bus["BM_FullLoadOneMbit"], key=lambda b: b["virtual_per_real"])
        rows.append(("full load, bus segment alone: speed-up", f"{best['virtual_per_real']:.0f}x", "can_bus_bench"))
        rows.append(("full load, bus segment alone: frames per real second",
                     f"{best['frames_per_real_s'] / 1e3:.0f} k/s", ""))
    if py:
        rows.append(("python-can virtual bus: frames per second", f"{py / 1e3:.0f} k/s", "two bus objects, one process"))
        if full:
            fps = max(b["frames_per_real_s"] for b in full)
            rows.append(("ratio, receiving port to python-can", f"{fps / py:.1f}x", ""))
            target(fps >= 10 * py, f"at least 10x python-can's virtual bus ({fps / py:.1f}x, whole receive path)")
        if "BM_FullLoadOneMbit" in bus:
            fps = max(b["frames_per_real_s"] for b in bus["BM_FullLoadOneMbit"])
            rows.append(("ratio, bus segment alone to python-can", f"{fps / py:.1f}x", ""))
    path = os.path.join(RESULTS, "runner.txt")
    if os.path.exists(path):
        with open(path) as f:
            walls = [float(x) for x in f.read().split()]
        if walls:
            rows.append(("default runner scenario, wall time", f"{min(walls):.2f} s",
                         f"min of {len(walls)} runs; median {statistics.median(walls):.2f} s"))
            target(min(walls) < 3.0, f"default runner scenario under 3 s ({min(walls):.2f} s)")
    for label, value, note in rows:
        print(f"{label:<54}{value:>12}   {note}")


def scale():
    section("4. Scale: every port at full 1 Mbit/s load, routine on the interrupt thread, clients popping")
    runs = by_name(load("scale.json"))
    if not runs:
        print("(no results)")
        return
    print(f"{'ports':>5}{'frames/s':>11}{'wall ns/frame':>15}{'isr ns/call':>13}{'isr ns/frame':>14}"
          f"{'acc/frame':>11}{'drops':>7}{'overruns':>10}")
    per_frame = {}
    drops = 0
    for name, reps in sorted(runs.items(), key=lambda kv: int(kv[0].split("/")[1])):
        ports = int(name.split("/")[1])
        best = min(reps, key=lambda b: b["isr_ns_per_frame"])
        fastest = max(reps, key=lambda b: b["frames_per_s"])
        per_frame[ports] = best["isr_ns_per_frame"]
        drops += sum(b["ring_drops"] + b["fifo_overruns"] for b in reps)
        print(f"{ports:>5}{fastest['frames_per_s']:>11.0f}{fastest['ns_per_frame']:>15.0f}{best['isr_ns_per_call']:>13.0f}"
              f"{best['isr_ns_per_frame']:>14.0f}{best['accesses_per_frame']:>11.1f}{best['ring_drops']:>7.0f}"
              f"{best['fifo_overruns']:>10.0f}")
    least = min(per_frame)
    end = per_frame[max(per_frame)] / per_frame[least]
    growth = max(per_frame.values()) / per_frame[least]
    print(f"routine time per frame, {max(per_frame)} ports against {least}: {end:.2f}x; the most any port count"
          f" costs against {least}: {growth:.2f}x; best of {len(next(iter(runs.values())))} repetitions")
    target(drops == 0, f"no drops while clients keep up ({drops:.0f})")
    target(growth <= 1.2, f"cost per frame flat within 20% from 1 to 32 ports (at most {growth:.2f}x the 1-port cost)")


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
