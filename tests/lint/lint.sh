#!/usr/bin/env bash
# lint.sh format|tidy SOURCE_DIR BUILD_DIR: fails on any formatting difference or
# clang-tidy finding in the project's own C++ sources.
set -euo pipefail
mode="$1" source_dir="$2" build_dir="$3"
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
    if ! "$runner" -p "$build_dir" -quiet -j "$(nproc)" -extra-arg=-Wno-unknown-warning-option "$source_dir/(driver|sim|tools|rxtest|platform|tests|bench)/" >"$log" 2>&1; then
      grep -E "(warning|error):" "$log" | sort -u | head -50
      rm -f "$log"
      exit 1
    fi
    rm -f "$log"
    echo "clang-tidy: clean"
    ;;
esac
