"""check_api_page.py SOURCE_DIR C_COMPILER WORK: docs/API.md describes the interface
the header declares: every export of include/vorncan/vorncan.h (and no other) with
its arguments, every result code with its number, the bit-rate rows as the driver's
table has them, and a C example that compiles against the header as a client."""
import os
import re
import subprocess
import sys

source, compiler, work = sys.argv[1:4]
header = open(os.path.join(source, "include/vorncan/vorncan.h")).read()
page = open(os.path.join(source, "docs/API.md")).read()
timing = open(os.path.join(source, "driver/bit_timing.h")).read()
failures = []

# Exports: each declared one has a row that shows its signature's name and argument count.
declared = dict(re.findall(r"VORNCAN_CALL (CAN_\w+)\(([^)]*)\)", header.replace("\n", " ")))
shown = dict(re.findall(r"^\| `(?:void|uint\d+_t) (CAN_\w+)\(([^)]*)\)`", page, re.M))
if len(declared) != 29:
    failures.append(f"the header declares {len(declared)} exports, not 29")
for name, args in declared.items():
    if name not in shown:
        failures.append(f"{name} has no row of its own")
        continue
    count = 0 if args.strip() == "void" else args.count(",") + 1
    shown_count = 0 if shown[name].strip() in ("void", "") else shown[name].count(",") + 1
    if count != shown_count:
        failures.append(f"{name}: {count} arguments declared, {shown_count} shown")
for name in shown.keys() - declared.keys():
    failures.append(f"{name} is shown but not declared")

# Result codes.
codes = {name: int(value) for name, value in re.findall(r"(CAN_[A-Za-z]+) = (\d+)", header)}
rows = {name: int(value) for value, name in re.findall(r"^\| (\d+) \| `(CAN_[A-Za-z]+)` \|", page, re.M)}
if codes != rows:
    failures.append(f"result codes: header {sorted(codes.items(), key=lambda kv: kv[1])}, page {rows}")

# Bit-rate rows: index, BTR0, BTR1 and rate against the driver's table, in order.
table = re.search(r"BaudTable\[\] = \{(.*?)\};", timing, re.S).group(1)
driver_rows = [(int(b0, 16), int(b1, 16), int(rate.replace("'", "")))
               for b0, b1, _, rate in re.findall(r"\{(0x[0-9A-F]+), (0x[0-9A-F]+), (\d+), ([\d']+)\}", table)]
page_rows = []
for index, b0, b1, value, unit in re.findall(
        r"^\| (\d) \| (0x[0-9A-F]{2}) \| (0x[0-9A-F]{2}) \| (\d+) (kbit|Mbit)/s \|$", page, re.M):
    page_rows.append((int(index), int(b0, 16), int(b1, 16), int(value) * (1000 if unit == "kbit" else 1000000)))
if [(n + 1, *row) for n, row in enumerate(driver_rows)] != page_rows or len(page_rows) != 8:
    failures.append(f"bit-rate rows: driver {driver_rows}, page {page_rows}")

# The example compiles as a client: the exports and platform operations stay undefined.
example = re.search(r"^```c\n(.*?)^```$", page, re.S | re.M)
if not example:
    failures.append("no C example")
else:
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "api_example.c")
    with open(path, "w") as f:
        f.write(example.group(1))
    run = subprocess.run([compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", "-c", "-o",
                          os.path.join(work, "api_example.o"), "-I", os.path.join(source, "include"), path],
                         capture_output=True, text=True)
    if run.returncode != 0:
        failures.append("the example does not compile:\n" + run.stderr)

if failures:
    print("FAIL: docs/API.md:\n  " + "\n  ".join(failures))
    sys.exit(1)
print(f"docs/API.md: {len(declared)} exports, {len(codes)} result codes, {len(page_rows)} bit-rate rows, "
      "the example compiles")
