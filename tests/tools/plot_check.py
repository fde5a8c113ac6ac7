"""plot_check.py RUNNER WORK: the picture of a run, rendered as a person sees it.

A run with a known course (1000 frames, then port 1's cable pulled, its sends failing
until --duration ends the run) is drawn whole with --plot and --plot-range=:;
rsvg-convert renders the SVG and the pixels must show the run: the bus busy before the
pull and idle after it, port 2's ring full at 999 frames, port 1's TXERR at 128
(error-passive) after the pull, and the pull's mark at its time. The panels' axes come from the SVG's data attributes, the
figures from --stats of the same run.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

LOAD = (0x1F, 0x77, 0xB4)
RING = (0x2C, 0xA0, 0x2C)
TXERR = (0xD6, 0x27, 0x28)
PULL = (0xFF, 0x7F, 0x0E)


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def read_png(path):
    """Width, height and rows of (r, g, b) of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def near(pixel, colour):
    return sum(abs(p - c) for p, c in zip(pixel, colour)) < 90


class Panel:
    def __init__(self, element):
        get = lambda name: float(element.get(f"data-{name}"))
        self.x0, self.x1, self.t0, self.t1, self.y0, self.y1 = (get(n) for n in ("x0", "x1", "t0", "t1", "y0", "y1"))
        self.v1 = get("v1")
        self.counters = float(element.get("data-counters-v1", "0"))

    def x(self, seconds):
        return round(self.x0 + (self.x1 - self.x0) * (seconds - self.t0) / (self.t1 - self.t0))

    def y(self, value, scale=None):
        return round(self.y0 + (self.y1 - self.y0) * value / (scale or self.v1))


def colour_rows(rows, x, y_top, y_bottom, colour):
    """The rows in column x (and its neighbours) between y_top and y_bottom that show the colour."""
    return [y for y in range(int(min(y_top, y_bottom)), int(max(y_top, y_bottom)) + 1)
            if any(near(rows[y][x + dx], colour) for dx in (-1, 0, 1))]


def main():
    runner, work = sys.argv[1], sys.argv[2]
    if shutil.which("rsvg-convert") is None:
        print("SKIPPED: rsvg-convert (Debian librsvg2-bin) not installed")
        sys.exit(77)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    svg, png, stats_path = (os.path.join(work, name) for name in ("run.svg", "run.png", "run.json"))
    run = subprocess.run([runner, "--pull-after=1000", "--duration=5", f"--plot={svg}", "--plot-range=:",
                          f"--stats={stats_path}"],
                         capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        fail(f"the run failed with {run.returncode}:\n{run.stderr}")
    stats = json.load(open(stats_path))
    pulled = stats["cablePulledAt"]
    # A time well after the pull and before the end (the sanitizer builds' test program
    # gives up sooner than the 5 s the run may last).
    later = min(3.0, pulled + 0.6 * (stats["virtualSeconds"] - pulled))
    ports = {(p["board"], p["port"]): p for p in stats["ports"]}
    assert ports[(0, 1)]["txErrors"] == 128 and ports[(0, 2)]["ringFill"] == 999, stats["ports"]
    subprocess.run(["rsvg-convert", svg, "-o", png], check=True)
    width, height, rows = read_png(png)

    panels = {}
    for element in ET.parse(svg).getroot().iter("{http://www.w3.org/2000/svg}g"):
        if element.get("class") == "panel":
            key = element.get("data-bus") or (int(element.get("data-board")), int(element.get("data-port")))
            panels[key] = Panel(element)
    if set(panels) != {"b0", (0, 1), (0, 2)}:
        fail(f"panels {sorted(map(str, panels))}")
    bus, one, two = panels["b0"], panels[(0, 1)], panels[(0, 2)]
    if not all(0 <= p.x1 < width and 0 <= p.y0 < height for p in panels.values()):
        fail("a panel lies outside the picture")

    # Before the pull the bus carries frame after frame; after it, nothing.
    busy = colour_rows(rows, bus.x(pulled / 2), bus.y(0), bus.y(100), LOAD)
    if not busy or min(busy) > bus.y(50):
        fail(f"no bus load above 50 % before the pull (rows {busy})")
    idle = colour_rows(rows, bus.x(later), bus.y(0), bus.y(100), LOAD)
    if not idle or min(idle) < bus.y(5):
        fail(f"bus load after the pull (rows {idle})")
    # Port 2's ring full at 999 frames, port 1's TXERR at 128 after the pull.
    for panel, colour, value, scale, what in ((two, RING, 999, None, "port 2's ring at 999"),
                                             (one, TXERR, 128, one.counters, "port 1's TXERR at 128")):
        shown = colour_rows(rows, panel.x(later), panel.y(value, scale) - 3, panel.y(value, scale) + 3, colour)
        if not shown:
            fail(f"{what} is not drawn")
    # The pull's mark runs through the panels at its time.
    marked = colour_rows(rows, two.x(pulled), two.y(0), two.y(two.v1), PULL)
    if len(marked) < 0.8 * abs(two.y(0) - two.y(two.v1)):
        fail(f"no pull mark at {pulled} s")
    changes = [t.text for t in ET.parse(svg).getroot().iter("{http://www.w3.org/2000/svg}text")
               if t.text and t.text.startswith("error-")]
    if "error-passive" not in changes:
        fail(f"the state change to error-passive is not marked ({changes})")
    print(f"the picture shows the run: load, ring fill, TXERR, the pull at {pulled:.6f} s, {changes}")


if __name__ == "__main__":
    main()
