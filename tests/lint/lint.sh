#!/usr/bin/env bash
# lint.sh format|tidy|rooms SOURCE_DIR BUILD_DIR [JOBS]: fails on any formatting difference or
# clang-tidy finding in the project's own C++ sources, or on an include that points up
# (driver/ into sim/, or a folder of sim/ or tools/ into one above it) or that
# docs/ARCHITECTURE.md does not draw (room_arrows.py).
set -euo pipefail
mode="$1" source_dir="$2" build_dir="$3"
here="$(cd "$(dirname "$0")" && pwd)"
# clang-tidy runs at most JOBS files at once (default 1), and never more than the
# machine has.
jobs="${4:-1}"
((jobs > $(nproc))) && jobs="$(nproc)"
cd "$source_dir"
mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find driver sim tools rxtest platform include tests bench -name '*.cpp' -o -name '*.h')
case "$mode" in
  format)
    command -v clang-format >/dev/null || { echo "SKIPPED: clang-format not found"; exit 77; }
    clang-format --dry-run -Werror "${files[@]}"
    echo "clang-format: ${#files[@]} files clean"
    ;;
  tidy)
    # clang-tidy 22 where it is installed: it leaves the system headers' declarations out
    # of the matching (the test framework's and the standard library's, whose findings
    # would be dropped anyway), which more than halves the time. Both versions run the
    # same checks (.clang-tidy). Each runner is paired with its own clang-tidy, as the
    # runner alone would take the first clang-tidy on the path.
    runner="" tidy=""
    for version in -22 "" -14; do
      if command -v "run-clang-tidy${version}" >/dev/null && command -v "clang-tidy${version}" >/dev/null; then
        runner="$(command -v "run-clang-tidy${version}")" tidy="$(command -v "clang-tidy${version}")"
        break
      fi
    done
    [[ -n "$runner" ]] || { echo "SKIPPED: run-clang-tidy not found"; exit 77; }
    log="$(mktemp)"
    # Each source file once: the driver's sources are compiled a second time for the
    # benchmarks (over plain memory windows), and checking them twice doubles their
    # share of the several minutes this takes; the other build's accessors are checked
    # through the sources that only it compiles. Each file is checked as written,
    # without the precompiled header that the build forces in (GCC's, which clang
    # cannot read): a file that leans on it for an include it does not make fails here.
    db="$(mktemp -d)"
    python3 - "$build_dir/compile_commands.json" "$db/compile_commands.json" <<'PY'
import json, shlex, sys
def without_pch(command):
    words, kept = shlex.split(command), []
    i = 0
    while i < len(words):
        if words[i] == "-include" and words[i + 1].endswith("cmake_pch.hxx"):
            i += 2
            continue
        if words[i] != "-Winvalid-pch":
            kept.append(words[i])
        i += 1
    return shlex.join(kept)
seen, kept = set(), []
for entry in json.load(open(sys.argv[1])):
    if entry["file"] not in seen and not entry["file"].endswith("cmake_pch.hxx.cxx"):
        seen.add(entry["file"])
        entry["command"] = without_pch(entry["command"])
        kept.append(entry)
json.dump(kept, open(sys.argv[2], "w"), indent=1)
PY
    # Two of the compiler's own warnings are left to the compiler: the build's warnings
    # (errors in CI) already cover deprecated declarations in our code, and clang 22
    # reports the deprecated helper that GCC 12's std::stable_sort calls inside the
    # standard library; __COUNTER__, which the benchmark library's macros use, is an
    # extension to clang 22's pedantic mode and accepted by both compilers.
    extra=(-extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-deprecated-declarations -extra-arg=-Wno-c2y-extensions)
    if ! "$runner" -clang-tidy-binary "$tidy" -p "$db" -quiet -j "$jobs" "${extra[@]}" "$source_dir/(driver|sim|tools|rxtest|platform|tests|bench)/" >"$log" 2>&1; then
      grep -E "(warning|error):" "$log" | sort -u | head -50
      rm -rf "$log" "$db"
      exit 1
    fi
    rm -rf "$log" "$db"
    echo "clang-tidy: clean ($("$tidy" --version | grep -o 'version [0-9.]*'))"
    ;;
  rooms)
    # The simulator's folders, lowest first: each may include only itself and those before it.
    rooms=(machine bus chips io)
    # The tools' folders by floor, lowest first: each may include itself, the floors
    # below it and everything outside tools/, but not a room beside it on its floor.
    declare -A tool_floor=([units]=0 [scenario]=1 [clients]=1 [rtss]=1 [run]=2 [links]=3 [report]=4 [cli]=5)
    bad=0
    for file in "${files[@]}"; do
      case "$file" in
        driver/*) allowed='^(vorncan|platform|driver)/' ;;
        sim/*)
          own="${file#sim/}" own="${own%%/*}" allowed='^(vorncan/|platform/'
          for room in "${rooms[@]}"; do
            allowed+="|sim/${room}/"
            [[ "$room" == "$own" ]] && break
          done
          allowed+=')'
          ;;
        tools/*/*)
          own="${file#tools/}" own="${own%%/*}"
          if [[ -z "${tool_floor[$own]:-}" ]]; then
            echo "$file is in tools/$own/, which is no room of tools/"
            bad=1
            continue
          fi
          allowed="^(vorncan/|platform/|driver/|sim/|tools/${own}/"
          for room in "${!tool_floor[@]}"; do
            ((tool_floor[$room] < tool_floor[$own])) && allowed+="|tools/${room}/"
          done
          allowed+=')'
          ;;
        tools/*)
          echo "$file lies in tools/ itself, in no room of it"
          bad=1
          continue
          ;;
        *) continue ;;
      esac
      while IFS= read -r target; do
        if [[ "$target" == */* && ! "$target" =~ $allowed ]]; then
          echo "$file includes $target, which is not below it"
          bad=1
        fi
      done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
    done
    [[ $bad -eq 0 ]] && echo "includes: every one points down"
    python3 "$here/room_arrows.py" "$source_dir" || bad=1
    [[ $bad -eq 0 ]] || exit 1
    ;;
esac
