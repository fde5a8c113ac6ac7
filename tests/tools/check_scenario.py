#!/usr/bin/env python3
"""check_scenario.py VORNCAN_SIM SCENARIO WORK_DIR [OPTION...]

Runs vorncan-sim with the scenario, its statistics and its plot (and the OPTIONs),
then checks what the file's comments ask:
  # expect: EXPR     a Python expression over `stats` (the --stats JSON), `console`
                     (stdout), `svg` (the --plot), port(board, port), bus(name),
                     plotted(board, port) (the TXERR and RXERR where the plot's lines
                     end) and steps(board, port, "tx" or "rx") (the values a counter's
                     line takes, in order), which must hold;
  # refused: TEXT    the file must be refused: status 2, TEXT on stderr after the
                     runner's name and the file's directory, nothing on stdout, no summary.
"""
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
COUNTER_COLOURS = {"tx": "#d62728", "rx": "#9467bd"}


def counter_steps(svg_text, board, number, counter):
    """The values the port's TXERR ("tx") or RXERR ("rx") line takes, in order, read
    back through the panel's axes (the value at its top is data-counters-v1)."""
    for panel in ET.fromstring(svg_text).iter(SVG + "g"):
        if panel.get("class") != "panel" or panel.get("data-board") != str(board) or \
                panel.get("data-port") != str(number):
            continue
        y0, y1, top = (float(panel.get(k)) for k in ("data-y0", "data-y1", "data-counters-v1"))
        for line in panel.iter(SVG + "polyline"):
            if line.get("stroke") == COUNTER_COLOURS[counter]:
                values = [round((y0 - float(p.split(",")[1])) / (y0 - y1) * top) for p in line.get("points").split()]
                return [v for i, v in enumerate(values) if i == 0 or v != values[i - 1]]
    return []


def plotted_counters(svg_text, board, number):
    """TXERR and RXERR where the lines of the port's panel end."""
    ends = [counter_steps(svg_text, board, number, counter) for counter in ("tx", "rx")]
    return tuple(values[-1] if values else None for values in ends)


def main():
    sim, scenario, work = sys.argv[1:4]
    options = sys.argv[4:]
    os.makedirs(work, exist_ok=True)
    name = os.path.splitext(os.path.basename(scenario))[0]
    stats_path = os.path.join(work, name + ".json")
    if os.path.exists(stats_path):
        os.remove(stats_path)
    with open(scenario) as f:
        lines = f.read().splitlines()
    expects = [l.split(":", 1)[1].strip() for l in lines if l.startswith("# expect:")]
    refused = [l.split(":", 1)[1].strip() for l in lines if l.startswith("# refused:")]
    plot_path = os.path.join(work, name + ".svg")
    run = subprocess.run([sim, "--scenario=" + scenario, "--stats=" + stats_path, "--plot=" + plot_path, *options],
                         capture_output=True, text=True, timeout=300)
    failures = []
    if refused:
        want = "vorncan-sim: " + os.path.join(os.path.dirname(scenario), refused[0])
        if run.returncode != 2:
            failures.append("status %d, not 2" % run.returncode)
        if want not in run.stderr.splitlines():
            failures.append("stderr lacks the line %r" % want)
        if run.stdout or "summary" in run.stderr or os.path.exists(stats_path):
            failures.append("something ran")
    else:
        if run.returncode != 0:
            failures.append("status %d" % run.returncode)
        if not os.path.exists(plot_path) or "</svg>" not in open(plot_path).read():
            failures.append("no plot")
        with open(stats_path) as f:
            stats = json.load(f)

        def port(board, number):
            return next(p for p in stats["ports"] if p["board"] == board and p["port"] == number)

        def bus(bus_name):
            return next(b for b in stats["buses"] if b["name"] == bus_name)

        with open(plot_path) as f:
            svg = f.read()
        scope = {"stats": stats, "console": run.stdout, "port": port, "bus": bus, "svg": svg,
                 "plotted": lambda board, number: plotted_counters(svg, board, number),
                 "steps": lambda board, number, counter: counter_steps(svg, board, number, counter)}
        for expect in expects:
            if not eval(expect, scope):  # pylint: disable=eval-used
                failures.append("does not hold: " + expect)
        if not expects:
            failures.append("the file expects nothing")
    if failures:
        print(run.stdout)
        print(run.stderr, file=sys.stderr)
        for failure in failures:
            print("FAIL: %s: %s" % (name, failure), file=sys.stderr)
        sys.exit(1)
    print("%s: as expected" % name)


if __name__ == "__main__":
    main()
