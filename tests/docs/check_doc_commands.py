"""check_doc_commands.py SOURCE_DIR BINARY_DIR WORK DOC...: every command the documents
show is run as written, and what they say it prints is what it prints.

- A ```sh block is run as one bash script (set -e, as a shell script would be) in a scratch directory
  where build/default is the build under test, and scenarios/ and examples/ the source tree's. A comment after a command, or a comment
  line of its own, is output the block must print (stdout or stderr): "..." stands for
  any text. The block must end with status 0.
- Blocks of commands that build, set up or run for hours are not run here; each kind
  is named below with the test that covers it. A block may not mix them with commands
  that are run.
- ctest commands, in blocks or in the text, are run from the source tree as written
  with -N added (listing, not running, the tests): they must find tests and leave no
  Testing/ folder behind.
- A ```text block whose info string is "stdout of: CMD" or "stderr of: CMD" is what
  CMD prints there: CMD is run and its output compared line by line (the wall time of
  the summary's time line may differ).
"""
import os
import re
import shlex
import shutil
import subprocess
import sys

TIMEOUT = 900

# Commands not run by this test, and what runs them instead.
NOT_RUN = [
    (re.compile(r"^scripts/run-main\.sh\b"), "run_main_script_shows_build_errors and the default run"),
    (re.compile(r"^scripts/test-all\.sh\b"), "CI, which runs it"),
    (re.compile(r"^bench/run_all\.sh\b"), "the benchmarks' own run"),
    (re.compile(r"^cmake\b"), "CI's configure and build of every preset"),
    (re.compile(r"^mkdir -p build/fuzz/"), "driver_fuzz"),
    (re.compile(r"^build/fuzz/"), "driver_fuzz"),
    (re.compile(r"^VORNCAN_FUZZ_TRACE=1 build/fuzz/"), "driver_fuzz"),
    (re.compile(r'^"\$HOME/vorncan/bin/vorncan-sim"'), "package_install_consumer (an installed runner)"),
]

failures = []


def fail(message):
    failures.append(message)
    print(f"FAIL: {message}")


def split_comments(block):
    """The block's lines, each as (code, comment or None), with quotes followed across
    lines so that a '#' inside a quoted string is no comment."""
    out, quote = [], None
    for line in block.splitlines():
        comment, i = None, 0
        while i < len(line):
            c = line[i]
            if quote:
                if c == "\\" and quote == '"':
                    i += 1
                elif c == quote:
                    quote = None
            elif c in "'\"":
                quote = c
            elif c == "#" and (i == 0 or line[i - 1] in " \t"):
                comment = line[i + 1:].strip()
                line = line[:i].rstrip()
                break
            i += 1
        out.append((line, comment, quote is not None))
    return out


def expectation(text):
    return re.compile(".*".join(re.escape(part) for part in text.split("...")))


def fences(path):
    """(info string, body, line number) of every fenced block of a Markdown file."""
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks, i = [], 0
    while i < len(lines):
        match = re.match(r"^```(.*)$", lines[i])
        if match:
            start, body = i + 1, []
            i += 1
            while i < len(lines) and lines[i] != "```":
                body.append(lines[i])
                i += 1
            blocks.append((match.group(1).strip(), "\n".join(body) + "\n", start))
        i += 1
    return blocks


def check_ctest(source, command, where):
    build = os.path.join(source, "build", "default")
    if not os.path.isdir(build):
        print(f"skipped (no {build}): {command}")
        return
    testing = os.path.join(source, "Testing")
    had_testing = os.path.exists(testing)
    run = subprocess.run(shlex.split(command) + ["-N"], cwd=source, capture_output=True, text=True,
                         timeout=TIMEOUT, check=False)
    found = re.search(r"Total Tests: (\d+)", run.stdout)
    if run.returncode != 0 or not found or int(found.group(1)) == 0:
        fail(f"{where}: '{command}' finds no tests:\n{run.stdout}{run.stderr}")
    if not had_testing and os.path.exists(testing):
        shutil.rmtree(testing, ignore_errors=True)
        fail(f"{where}: '{command}' leaves a Testing/ folder in the source tree")
    print(f"ctest lists {found.group(1) if found else 0} tests: {command}")


def run_block(work, body, where):
    script = os.path.join(work, "block.sh")
    with open(script, "w") as out:
        out.write("set -eu\n" + body)
    try:
        run = subprocess.run(["bash", script], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, text=True, timeout=TIMEOUT, check=False)
    except subprocess.TimeoutExpired:
        fail(f"{where}: the block did not end within {TIMEOUT} s")
        return None
    if run.returncode != 0:
        fail(f"{where}: the block ended with status {run.returncode}:\n{body}\n--- output:\n{run.stdout}")
        return None
    return [line.rstrip() for line in run.stdout.replace("\r", "").splitlines()]


def check_sh_block(source, work, body, where):
    lines = split_comments(body)
    commands = [code.strip() for code, _, continued in lines if code.strip()]
    not_run = [next((why for pattern, why in NOT_RUN if pattern.match(c)), None) for c in commands]
    ctests = [c for c in commands if c.startswith("ctest ")]
    for command in ctests:
        check_ctest(source, command, where)
    rest = [(c, why) for c, why in zip(commands, not_run) if not c.startswith("ctest ")]
    if all(why for _, why in rest):
        for command, why in rest:
            print(f"not run here (covered by {why}): {command}")
        return
    if any(why for _, why in rest) or ctests:
        fail(f"{where}: a block mixes commands run here with build or test commands")
        return
    output = run_block(work, body, where)
    if output is None:
        return
    for code, comment, _ in lines:
        if comment:
            wanted = expectation(comment)
            if not any(wanted.search(line) for line in output):
                fail(f"{where}: no output line shows '{comment}':\n" + "\n".join(output[-40:]))
    print(f"ran: {commands[0]}{' ...' if len(commands) > 1 else ''}")


def normalise(line):
    return re.sub(r"[0-9.]+ s wall$", "N s wall", line.rstrip())


def check_output_block(work, stream, command, body, where, cache):
    if command not in cache:
        run = subprocess.run(["bash", "-c", command], cwd=work, capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=TIMEOUT, check=False)
        cache[command] = run
    run = cache[command]
    got = [normalise(line) for line in getattr(run, stream).replace("\r", "").splitlines()]
    shown = [normalise(line) for line in body.splitlines()]
    if got != shown:
        fail(f"{where}: {stream} of '{command}' differs from the document:\n"
             + "\n".join(f"doc: {a}\nrun: {b}" for a, b in zip(shown + [""] * len(got), got + [""] * len(shown))
                         if a != b))
    else:
        print(f"{stream} as shown: {command}")


def main():
    source, binary, work = sys.argv[1:4]
    docs = sys.argv[4:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "build"))
    os.symlink(binary, os.path.join(work, "build", "default"))
    # The source tree's inputs that commands name by their path in the tree.
    for inputs in ("scenarios", "examples"):
        os.symlink(os.path.join(source, inputs), os.path.join(work, inputs))
    cache = {}
    for doc in docs:
        name = os.path.relpath(doc, source)
        text = open(doc, encoding="utf-8").read()
        for command in re.findall(r"`(ctest [^`]+)`", re.sub(r"```.*?```", "", text, flags=re.S)):
            check_ctest(source, command, f"{name} (text)")
        for info, body, line in fences(doc):
            where = f"{name}:{line}"
            output = re.match(r"^text (stdout|stderr) of: (.+)$", info)
            if info == "sh":
                check_sh_block(source, work, body, where)
            elif output:
                check_output_block(work, output.group(1), output.group(2), body, where, cache)
    if failures:
        print(f"{len(failures)} document checks failed")
        sys.exit(1)
    print("every command of the documents ran as shown")


if __name__ == "__main__":
    main()
