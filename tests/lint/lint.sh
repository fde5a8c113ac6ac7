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
    runner="$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)"
    [[ -n "$runner" ]] || { echo "SKIPPED: run-clang-tidy not found"; exit 77; }
    log="$(mktemp)"
    # Each source file once: the driver's sources are compiled a second time for the
    # benchmarks (over plain memory windows), and checking them twice doubles their
    # share of the several minutes this takes; the other build's accessors are checked
    # through the sources that only it compiles.
    db="$(mktemp -d)"
    python3 - "$build_dir/compile_commands.json" "$db/compile_commands.json" <<'PY'
import json, sys
seen, kept = set(), []
for entry in json.load(open(sys.argv[1])):
    if entry["file"] not in seen:
        seen.add(entry["file"])
        kept.append(entry)
json.dump(kept, open(sys.argv[2], "w"), indent=1)
PY
    if ! "$runner" -p "$db" -quiet -j "$jobs" -extra-arg=-Wno-unknown-warning-option "$source_dir/(driver|sim|tools|rxtest|platform|tests|bench)/" >"$log" 2>&1; then
      grep -E "(warning|error):" "$log" | sort -u | head -50
      rm -rf "$log" "$db"
      exit 1
    fi
    rm -rf "$log" "$db"
    echo "clang-tidy: clean"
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
