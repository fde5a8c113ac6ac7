"""check_doc_commands.py SOURCE_DIR BINARY_DIR WORK [DOC...]: every command the documents
show is run as written, and what they say it prints is what it prints. The documents
are README.md, every page under docs/ and every README under examples/ (or the DOCs
named).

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
- A command may not hide where nothing runs it: a block without an info string that
  starts with a command fails, and so does a command shown in the text (`PROGRAM ARGS`
  whose program is one of the tree's or a build's) that no block shows and no test
  named below runs.
"""
import atexit
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import sys

TIMEOUT = 900

# Commands not run by this test, and the test that runs them instead (None: no test
# of the suite; what runs them is said).
NOT_RUN = [
    (re.compile(r"^scripts/run-main\.sh\b"), "run_main_script_shows_build_errors",
     "and the default run"),
    (re.compile(r"^scripts/test-all\.sh\b"), None, "CI, which runs it"),
    (re.compile(r"^\.ci/run\b"), None, "CI, which runs it"),
    (re.compile(r"^((PRESET|BUILD_DIR|MAIN_DIR|JOBS|REPS|PAIRS|RSS_SECONDS)=\S+ )*bench/run_all\.sh\b"), "bench_run_all_short",
     "which runs it with the knobs that make it short"),
    (re.compile(r"^((BUILD_DIR|PAIRS)=\S+ )*bench/image_ratio\.sh\b"), "bench_image_ratio_short",
     "which runs it with one pair"),
    (re.compile(r"^bench/(callgrind|read_path)\.sh\b"), "bench_run_all_short",
     "through bench/run_all.sh, which runs it on its BUILD_DIR"),
    (re.compile(r'^cmake (--install build/default --prefix "\$HOME/vorncan"|-S examples/c_client |--build build/c_client$)'),
     "package_install_consumer", "which follows these steps as written"),
    (re.compile(r"^cmake (-S tests/fuzz |--build build/fuzz$)"), "driver_fuzz",
     "which configures and builds the same project with clang"),
    (re.compile(r"^cmake\b"), None, "CI's configure and build of every preset"),
    (re.compile(r"^mkdir -p build/fuzz/"), "driver_fuzz", ""),
    (re.compile(r"^build/fuzz/"), "driver_fuzz", ""),
    (re.compile(r"^VORNCAN_FUZZ_TRACE=1 build/fuzz/"), "driver_fuzz", "which replays a kept input so"),
    (re.compile(r"^VORNCAN_FUZZ_FIGURES=\S+ build/fuzz/"), "driver_fuzz", "which fuzzes for a bounded time"),
    (re.compile(r"^tests/fuzz/coverage\.sh build/default/tests/fuzz/clang\b"), "driver_fuzz_corpus_coverage",
     "which runs it on the fuzz test's build and checks the page's tables against it"),
    (re.compile(r'^"\$HOME/vorncan/bin/vorncan-sim"'), "package_install_consumer", "which runs it so"),
    (re.compile(r"^(sudo )?(slcand|ip link)\b|^candump can0$"), None,
     "no test: it needs the kernel's slcan module, which the test machines lack"),
]


def not_run(command):
    """Why a command is not run here, or None when it is."""
    for pattern, test, why in NOT_RUN:
        if pattern.match(command):
            return f"{test} {why}".strip() if test else why
    return None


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


def stand_in_for_unbuilt_preset(source, words, where):
    """A page may name a preset that the suite builds after this one (CI builds default,
    then asan, then tsan). Such a preset is configured into a scratch directory (not
    built: listing needs only the configuration) and its tests listed from there."""
    if "--preset" not in words:
        return words
    at = words.index("--preset")
    if at + 1 >= len(words):
        return words
    preset = words[at + 1]
    if os.path.exists(os.path.join(source, "build", preset, "CTestTestfile.cmake")):
        return words
    scratch = tempfile.mkdtemp(prefix=f"doc-preset-{preset}-")
    atexit.register(shutil.rmtree, scratch, True)
    configure = subprocess.run(["cmake", "--preset", preset, "-B", scratch], cwd=source,
                               capture_output=True, text=True, timeout=TIMEOUT, check=False)
    if configure.returncode != 0:
        fail(f"{where}: preset {preset} does not configure:\n{configure.stdout}{configure.stderr}")
    print(f"build/{preset} not built yet: listing its tests from a configuration in {scratch}")
    return words[:at] + ["--test-dir", scratch] + words[at + 2:]


def check_ctest(source, command, where):
    build = os.path.join(source, "build", "default")
    if not os.path.isdir(build):
        print(f"skipped (no {build}): {command}")
        return
    testing = os.path.join(source, "Testing")
    had_testing = os.path.exists(testing)
    words = shlex.split(command)
    words = stand_in_for_unbuilt_preset(source, words, where)
    run = subprocess.run(words + ["-N"], cwd=source, capture_output=True, text=True,
                         timeout=TIMEOUT, check=False)
    found = re.search(r"Total Tests: (\d+)", run.stdout)
    if run.returncode != 0 or not found or int(found.group(1)) == 0:
        fail(f"{where}: '{command}' finds no tests:\n{run.stdout}{run.stderr}")
    if not had_testing and os.path.exists(testing):
        shutil.rmtree(testing, ignore_errors=True)
        fail(f"{where}: '{command}' leaves a Testing/ folder in the source tree")
    print(f"ctest lists {found.group(1) if found else 0} tests: {command}")


def looks_like_command(source, text):
    """Whether a line of text is a command line: a program of the tree (an executable
    file, or one under build/) or ctest or cmake, after any VARIABLE=value words."""
    words = text.split()
    while words and re.match(r"^[A-Z_][A-Z0-9_]*=", words[0]):
        words = words[1:]
    if not words:
        return False
    program = words[0]
    if program in ("ctest", "cmake"):
        return True
    if program.startswith("build/"):
        return True
    path = os.path.join(source, program)
    return "/" in program and not program.startswith("/") and os.path.isfile(path) and os.access(path, os.X_OK)


def check_unmarked_block(source, body, where):
    first = next((line.strip() for line in body.splitlines() if line.strip()), "")
    if looks_like_command(source, first):
        fail(f"{where}: a block without an info string shows the command '{first}': mark it ```sh")


def check_inline_commands(source, text, block_commands, where):
    for span in re.findall(r"`([^`\n]+)`", re.sub(r"```.*?```", "", text, flags=re.S)):
        span = span.strip()
        if span.startswith("ctest ") or len(span.split()) < 2 or not looks_like_command(source, span):
            continue
        why = not_run(span)
        if span in block_commands:
            print(f"shown in a block too: {span}")
        elif why:
            print(f"not run here (covered by {why}): {span}")
        else:
            fail(f"{where}: the command '{span}' is shown in the text only: no block runs it")


def check_named_tests(source):
    """Every test named above as the one that runs a command is a test of the suite."""
    defined = set()
    for root, _, files in os.walk(source):
        if "/build" in root[len(source):] or "/." in root[len(source):]:
            continue
        for name in files:
            if name == "CMakeLists.txt":
                text = open(os.path.join(root, name), encoding="utf-8").read()
                defined.update(re.findall(r"add_test\(\s*NAME\s+(\S+)", text))
    for _, test, _ in NOT_RUN:
        if test and test not in defined:
            fail(f"commands are said to be run by the test {test}, which no CMakeLists.txt defines")


def documents(source):
    """README.md, the pages under docs/ and the READMEs under examples/."""
    found = [os.path.join(source, "README.md")]
    found += sorted(os.path.join(source, "docs", n) for n in os.listdir(os.path.join(source, "docs"))
                    if n.endswith(".md"))
    for root, _, files in sorted(os.walk(os.path.join(source, "examples"))):
        found += sorted(os.path.join(root, n) for n in files if re.match(r"(?i)^readme(\.md)?$", n))
    return found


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
    not_run_why = [not_run(c) for c in commands]
    ctests = [c for c in commands if c.startswith("ctest ")]
    for command in ctests:
        check_ctest(source, command, where)
    rest = [(c, why) for c, why in zip(commands, not_run_why) if not c.startswith("ctest ")]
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
    docs = sys.argv[4:] or documents(source)
    check_named_tests(source)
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
        block_commands = set()
        for info, body, line in fences(doc):
            where = f"{name}:{line}"
            output = re.match(r"^text (stdout|stderr) of: (.+)$", info)
            if info == "sh":
                block_commands.update(code.strip() for code, _, _ in split_comments(body) if code.strip())
                check_sh_block(source, work, body, where)
            elif output:
                check_output_block(work, output.group(1), output.group(2), body, where, cache)
            elif info == "":
                check_unmarked_block(source, body, where)
        check_inline_commands(source, text, block_commands, f"{name} (text)")
    if failures:
        print(f"{len(failures)} document checks failed")
        sys.exit(1)
    print("every command of the documents ran as shown")


if __name__ == "__main__":
    main()
