"""room_arrows.py SOURCE_DIR: docs/ARCHITECTURE.md draws the house as the code has it.

- The page's arrow list (the ```text block under "## Rooms and arrows" whose lines read
  `ROOM -> ROOM ROOM ...`) is exactly the rooms each room's own sources include: an
  include the list lacks, or an arrow no include makes, fails. A room is a folder of
  sim/ or tools/, include/vorncan/, or any other top-level folder; tests/, bench/ and
  examples/ may include anything and are not drawn.
- The drawings of sim/machine/ and sim/bus/ (the ```text blocks under the headings
  "### sim/machine/" and "### sim/bus/") name every part of that folder (a file's name
  without .h or .cpp).
"""
import collections
import os
import re
import subprocess
import sys

UNDRAWN = ("tests", "bench", "examples")
PARTS = ("sim/machine", "sim/bus")
PAGE = "docs/ARCHITECTURE.md"


def sources(root):
    try:
        listed = subprocess.run(["git", "ls-files", "*.cpp", "*.h"], cwd=root, capture_output=True, text=True,
                                check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        listed = []
        for top in ("include", "platform", "driver", "rxtest", "sim", "tools"):
            for folder, _, names in os.walk(os.path.join(root, top)):
                for name in names:
                    if name.endswith((".cpp", ".h")):
                        listed.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(listed)


def room_of(path):
    """The room of a file of the tree, or of an include path as written."""
    parts = path.split("/")
    if parts[0] == "vorncan" or parts[:2] == ["include", "vorncan"]:
        return "include/vorncan/"
    if parts[0] in ("sim", "tools") and len(parts) > 2:
        return f"{parts[0]}/{parts[1]}/"
    return parts[0] + "/"


def code_arrows(root, files):
    arrows = collections.defaultdict(dict)  # room -> {room it includes: one file and include that make it}
    include = re.compile(r'^#include "([^"]+/[^"]+)"')
    for path in files:
        if path.split("/")[0] in UNDRAWN or "/" not in path:
            continue
        own = room_of(path)
        with open(os.path.join(root, path), encoding="utf-8") as source:
            for line in source:
                found = include.match(line)
                if found and room_of(found.group(1)) != own:
                    arrows[own].setdefault(room_of(found.group(1)), f"{path} includes {found.group(1)}")
    return arrows


def text_block(lines, heading):
    """The lines of the first ```text block after the heading, or None."""
    try:
        at = next(n for n, line in enumerate(lines) if line.strip() == heading)
    except StopIteration:
        return None
    block, inside = [], False
    for line in lines[at + 1:]:
        if not inside and line.startswith("#"):
            return None
        if line.strip() == "```text":
            inside = True
        elif inside and line.strip() == "```":
            return block
        elif inside:
            block.append(line)
    return None


def main():
    root = sys.argv[1]
    files = sources(root)
    with open(os.path.join(root, PAGE), encoding="utf-8") as page:
        lines = page.read().splitlines()
    problems = []

    listed = text_block(lines, "## Rooms and arrows")
    if listed is None:
        problems.append(f'{PAGE} has no ```text block under "## Rooms and arrows"')
        listed = []
    drawn = collections.defaultdict(set)
    for line in listed:
        if "->" in line:
            room, targets = line.split("->", 1)
            drawn[room.strip()].update(targets.split())
    code = code_arrows(root, files)
    for room in sorted(code):
        for target in sorted(code[room]):
            if target not in drawn.get(room, ()):
                problems.append(f"{PAGE} does not draw {room} -> {target} ({code[room][target]})")
    for room in sorted(drawn):
        for target in sorted(drawn[room]):
            if target not in code.get(room, {}):
                problems.append(f"{PAGE} draws {room} -> {target}, which no include makes")

    for folder in PARTS:
        drawing = text_block(lines, f"### {folder}/")
        if drawing is None:
            problems.append(f'{PAGE} has no ```text block under "### {folder}/"')
            continue
        words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", "\n".join(drawing)))
        parts = {os.path.splitext(os.path.basename(path))[0] for path in files if path.startswith(folder + "/")}
        for part in sorted(parts - words):
            problems.append(f"{PAGE}'s drawing of {folder}/ does not name its part {part}")

    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{PAGE}: the arrows and the parts drawn are the code's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
