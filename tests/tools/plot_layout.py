"""plot_layout.py RUNNER WORK: the plot's marks, labels, ticks and range.

A scenario with eight scripted events within 0.1 ms of each other, on an idle wire (and two
more apart) is plotted: every event has its mark; no two texts of the picture overlap, each measured
with the advance widths of the font the picture names (read from the font file, as a
renderer would); by default the time axis shows the part of the run where things
happened; --plot-range crops to what it asks for, and the tick unit follows.
"""
import os
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
SCENARIO = """
[[peer]]
name = "ecu"
bus = "b0"

[[event]]
at = 0.001
action = "send"
peer = "ecu"
id = 0x123
period = 0.0005
count = 20
{close}
[[event]]
at = 0.006
action = "plug"
port = "0.1"

[[event]]
at = 0.00601
action = "ack-on"
peer = "ecu"

[end]
at = 0.02

[client]
program = "monitor"
"""
CLOSE = [("pull", 'port = "0.1"'), ("ack-off", 'peer = "ecu"'), ("corrupt", 'bus = "b0"\nbit = 20'),
         ("dominant", 'bus = "b0"\nduration = 0.0001'), ("noise", 'bus = "b0"\nrate = 0.001'),
         ("noise", 'bus = "b0"\nrate = 0'), ("pull", 'port = "0.2"'), ("plug", 'port = "0.2"')]


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


class Font:
    """Advance widths and vertical extent of a TrueType font, from its hmtx, cmap and hhea."""

    def __init__(self, path):
        data = open(path, "rb").read()
        tables = {}
        for i in range(struct.unpack(">H", data[4:6])[0]):
            tag, _, offset, _ = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
            tables[tag.decode()] = offset
        self.em = struct.unpack(">H", data[tables["head"] + 18:tables["head"] + 20])[0]
        hhea = tables["hhea"]
        self.ascent, self.descent = struct.unpack(">hh", data[hhea + 4:hhea + 8])
        metrics = struct.unpack(">H", data[hhea + 34:hhea + 36])[0]
        self.advance = [struct.unpack(">H", data[tables["hmtx"] + 4 * i:tables["hmtx"] + 4 * i + 2])[0]
                        for i in range(metrics)]
        cmap = tables["cmap"]
        sub = None
        for i in range(struct.unpack(">H", data[cmap + 2:cmap + 4])[0]):
            _, _, offset = struct.unpack(">HHI", data[cmap + 4 + 8 * i:cmap + 12 + 8 * i])
            if struct.unpack(">H", data[cmap + offset:cmap + offset + 2])[0] == 4:
                sub = cmap + offset
                break
        segments = struct.unpack(">H", data[sub + 6:sub + 8])[0] // 2
        field = lambda n, signed=False: struct.unpack(f">{segments}{'h' if signed else 'H'}",
                                                      data[sub + 14 + n * 2 * segments + (2 if n else 0):
                                                           sub + 14 + (n + 1) * 2 * segments + (2 if n else 0)])
        self.ends, self.starts, self.deltas = field(0), field(1), field(2, True)
        self.range_at = sub + 16 + 6 * segments
        self.ranges = struct.unpack(f">{segments}H", data[self.range_at:self.range_at + 2 * segments])
        self.data = data

    def glyph(self, c):
        for i, (start, end) in enumerate(zip(self.starts, self.ends)):
            if start <= c <= end:
                if self.ranges[i] == 0:
                    return (c + self.deltas[i]) & 0xFFFF
                at = self.range_at + 2 * i + self.ranges[i] + 2 * (c - start)
                g = struct.unpack(">H", self.data[at:at + 2])[0]
                return (g + self.deltas[i]) & 0xFFFF if g else 0
        return 0

    def width(self, text, size):
        return sum(self.advance[min(self.glyph(ord(c)), len(self.advance) - 1)] for c in text) * size / self.em


def text_boxes(root, font):
    """(left, top, right, bottom, text) of every text element."""
    default = float(root.get("font-size"))
    boxes = []
    for t in root.iter(SVG + "text"):
        size = float(t.get("font-size", default))
        width = font.width(t.text or "", size)
        x, y = float(t.get("x")), float(t.get("y"))
        left = {"end": x - width, "middle": x - width / 2}.get(t.get("text-anchor"), x)
        boxes.append((left, y - font.ascent * size / font.em, left + width, y - font.descent * size / font.em,
                      t.text))
    return boxes


def run(runner, work, name, scenario, *options):
    path = os.path.join(work, name + ".toml")
    with open(path, "w") as f:
        f.write(scenario)
    svg = os.path.join(work, name + ".svg")
    done = subprocess.run([runner, f"--scenario={path}", f"--plot={svg}", *options], capture_output=True,
                          text=True, timeout=120)
    return done, (ET.parse(svg).getroot() if done.returncode == 0 else None)


def panels(root):
    return [g for g in root.iter(SVG + "g") if g.get("class") == "panel"]


def main():
    runner, work = sys.argv[1], sys.argv[2]
    found = subprocess.run(["fc-match", "-f", "%{file}", "DejaVu Sans"], capture_output=True, text=True) \
        if shutil.which("fc-match") else None
    if not found or found.returncode != 0 or "DejaVuSans" not in found.stdout:
        print("SKIPPED: the DejaVu Sans font (Debian fonts-dejavu-core) and fc-match are needed")
        sys.exit(77)
    font = Font(found.stdout)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    close = "".join(f'\n[[event]]\nat = {0.0032 + 0.00001 * i:.5f}\naction = "{action}"\n{keys}\n'
                    for i, (action, keys) in enumerate(CLOSE))
    scenario = SCENARIO.format(close=close)
    done, root = run(runner, work, "close", scenario)
    if root is None:
        fail(f"status {done.returncode}: {done.stderr}")

    # Every scripted event has its mark.
    actions = sorted(line.get("data-action") for line in root.iter(SVG + "line") if line.get("class") == "event")
    want = sorted(["send", "plug", "ack-on"] + [action for action, _ in CLOSE])
    if actions != want:
        fail(f"marks {actions}, not {want}")
    # No two texts overlap, and each lies in the picture.
    boxes = text_boxes(root, font)
    width, height = float(root.get("width")), float(root.get("height"))
    for i, a in enumerate(boxes):
        if a[0] < 0 or a[2] > width or a[1] < 0 or a[3] > height:
            fail(f"{a[4]!r} reaches out of the picture: {a[:4]}")
        for b in boxes[i + 1:]:
            if a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]:
                fail(f"{a[4]!r} {tuple(round(v, 1) for v in a[:4])} overlaps {b[4]!r} "
                     f"{tuple(round(v, 1) for v in b[:4])}")
    labelled = [t.text for t in root.iter(SVG + "text") if t.get("class") == "event"]
    if len(labelled) < 6 or "ecu sends 20 frames" not in labelled or "b0 held dominant for 100 µs" not in labelled:
        fail(f"event labels {labelled}")
    # By default the axis shows from the run's start to just after the last event and
    # the last frame, not the quiet rest of the 20 ms.
    t0, default_end = (float(panels(root)[0].get(k)) for k in ("data-t0", "data-t1"))
    if t0 != 0 or not 0.0106 < default_end < 0.015:
        fail(f"default range {t0}..{default_end} s")
    unit = next(t.text for t in root.iter(SVG + "text") if t.get("class") == "axis-title")
    if unit != "virtual time in ms":
        fail(f"axis title {unit!r}")

    # A range crops: only the marks inside it, its own ticks, in microseconds.
    done, root = run(runner, work, "cropped", scenario, "--plot-range=0.0031:0.0034")
    if root is None:
        fail(f"cropped: status {done.returncode}: {done.stderr}")
    t0, t1 = (float(panels(root)[0].get(k)) for k in ("data-t0", "data-t1"))
    actions = sorted(line.get("data-action") for line in root.iter(SVG + "line") if line.get("class") == "event")
    ticks = [t.text for t in root.iter(SVG + "text") if t.get("class") == "tick"]
    unit = next(t.text for t in root.iter(SVG + "text") if t.get("class") == "axis-title")
    if (t0, t1) != (0.0031, 0.0034) or actions != sorted(a for a, _ in CLOSE) or unit != "virtual time in µs" or \
            ticks != ["3100", "3150", "3200", "3250", "3300", "3350", "3400"]:
        fail(f"cropped to {t0}..{t1} s: marks {actions}, ticks {ticks} ({unit})")

    # A range past the run's end draws the whole run and says so; a reversed range and
    # a range without a plot are refused.
    done, root = run(runner, work, "after", scenario, "--plot-range=5:")
    end = next((line.split()[1] for line in done.stderr.splitlines() if line.endswith(" s wall")), None)
    if root is None or end is None or \
            float(panels(root)[0].get("data-t0")) != 0 or abs(float(panels(root)[0].get("data-t1")) - float(end)) > 1e-6 or \
            f"--plot-range starts at or after the run's end ({end} s): the whole run is drawn" not in done.stderr:
        fail(f"a range after the end: {done.returncode} {done.stderr}")
    for options, message in ((["--plot-range=0.004:0.003"], "'0.004:0.003' is not FROM:TO"),
                             (["--plot-range=1:2:3"], "'1:2:3' is not FROM:TO"),
                             (["--plot-range=-1:2"], "is not FROM:TO")):
        done, _ = run(runner, work, "refused", scenario, *options)
        if done.returncode != 2 or message not in done.stderr:
            fail(f"{options}: status {done.returncode}: {done.stderr}")
    done = subprocess.run([runner, "--plot-range=0:1"], capture_output=True, text=True, timeout=60)
    if done.returncode != 2 or "--plot" not in done.stderr:
        fail(f"--plot-range without --plot: status {done.returncode}: {done.stderr}")
    print(f"{len(want)} marks, {len(boxes)} texts apart, default range 0..{default_end} s, cropping and refusals "
          "as asked")


if __name__ == "__main__":
    main()
