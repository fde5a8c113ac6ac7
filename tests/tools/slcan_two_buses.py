"""Two python-can clients on two buses at once, each through its own slcan gateway at a
path of the test's choosing (a link to the terminal): on bus b0 the monitor (board
0's port 2) receives what its client sends; on bus b1, which a scenario gives a peer,
the client receives the peer's frames and the peer the client's. The links are gone
after the run.

Usage: slcan_two_buses.py VORNCAN_SIM WORK_DIR
"""
import json
import os
import subprocess
import sys
import threading
import time

from sim_process import skip

try:
    import can
except ImportError:
    skip(f"python-can (Debian python3-can) is not installed for {sys.executable}")

SCENARIO = """
[[board]]
ports = 2
[[board]]
ports = 1
[[bus]]
name = "b0"
ports = ["0.1", "0.2"]
[[bus]]
name = "b1"
ports = ["1.1"]
[[peer]]
name = "ecu"
bus = "b1"
[[event]]
at = 0
action = "send"
peer = "ecu"
id = 0x555
data = [0x55]
period = 0.05
count = 600
[client]
program = "monitor"
"""


def wait_for(path, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not os.path.islink(path):
        if time.monotonic() > deadline:
            raise AssertionError(f"no link at {path}")
        time.sleep(0.05)


def main():
    sim, work = sys.argv[1:3]
    os.makedirs(work, exist_ok=True)
    scenario = os.path.join(work, "two_buses.toml")
    with open(scenario, "w") as f:
        f.write(SCENARIO)
    links = [os.path.join(work, "ttyb0"), os.path.join(work, "ttyb1")]
    stats = os.path.join(work, "two_buses.json")
    proc = subprocess.Popen([sim, f"--scenario={scenario}", f"--slcan=b0:{links[0]}", f"--slcan=b1:{links[1]}",
                             "--slcan-for=30", "--slcan-once", f"--stats={stats}"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # stdout is read as it comes, so that the clients close their channels only once
    # the monitor has printed the b0 client's frame: a close drops what the gateway
    # still holds, and a slow build may not have sent it within a fixed pause.
    lines = []
    monitor_got = threading.Event()

    def read_stdout():
        for line in proc.stdout:
            lines.append(line)
            if "port2 100#010203" in line:
                monitor_got.set()

    reader = threading.Thread(target=read_stdout, daemon=True)
    reader.start()
    try:
        for link in links:
            wait_for(link)
        b0 = can.Bus(interface="slcan", channel=links[0], bitrate=1000000, sleep_after_open=0)
        b1 = can.Bus(interface="slcan", channel=links[1], bitrate=1000000, sleep_after_open=0)
        b0.send(can.Message(arbitration_id=0x100, is_extended_id=False, data=[1, 2, 3]))
        b1.send(can.Message(arbitration_id=0x200, is_extended_id=False, data=[4, 5]))
        got = None
        deadline = time.monotonic() + 10
        while got is None and time.monotonic() < deadline:
            msg = b1.recv(0.2)
            if msg is not None and msg.arbitration_id == 0x555:
                got = msg
        monitor_got.wait(timeout=30)
        time.sleep(0.2)
        b0.shutdown()
        b1.shutdown()
        err = proc.stderr.read()
        proc.wait(timeout=60)
        reader.join(timeout=10)
        out = "".join(lines)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    failures = []
    if proc.returncode != 0:
        failures.append(f"status {proc.returncode}")
    if got is None or bytes(got.data) != b"\x55":
        failures.append("the b1 client did not receive the peer's frame")
    if "port2 100#010203" not in out:
        failures.append("the monitor did not receive the b0 client's frame")
    peers = json.load(open(stats))["scenario"]["peers"]
    if peers[0]["framesReceived"] < 1:
        failures.append("the peer did not receive the b1 client's frame")
    if any(os.path.lexists(link) for link in links):
        failures.append("a link is left after the run")
    for link, bus in zip(links, ["b0", "b1"]):
        if f"slcan gateway for bus {bus} on /dev/pts/" not in err or f"({link})" not in err:
            failures.append(f"no gateway for {bus} at {link} on stderr")
    if failures:
        print(out)
        print(err, file=sys.stderr)
        for failure in failures:
            print("FAIL: " + failure, file=sys.stderr)
        sys.exit(1)
    print("two python-can clients on two buses at once")


if __name__ == "__main__":
    main()
