#!/usr/bin/env bash
# check_no_top_level_paths.sh SOURCE_DIR: the project's CMake files name their own
# tree (PROJECT_SOURCE_DIR, CMAKE_CURRENT_...), never the top-level project's, so the
# project builds as a subproject. The fuzz project's own test of whether it is the
# top-level project is the one use that means the top level.
set -euo pipefail
cd "$1"
found="$(git ls-files 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' |
  xargs grep -nE '\bCMAKE_(SOURCE|BINARY)_DIR\b' |
  grep -v 'CMAKE_CURRENT_SOURCE_DIR STREQUAL CMAKE_SOURCE_DIR' || true)"
if [[ -n "${found}" ]]; then
  echo "the top-level project's paths, where the project's own are meant:"
  echo "${found}"
  exit 1
fi
echo "no top-level paths"
