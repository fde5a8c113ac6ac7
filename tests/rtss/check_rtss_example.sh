#!/usr/bin/env bash
# Builds examples/rtss_client as a user does, with the cross toolchain file, the
# client function and the import libraries of the rtss build, then runs the image on
# the emulated target and checks its console and exit status.
#   check_rtss_example.sh <vorncan-sim> <source tree> <rtss import lib dir>
set -uo pipefail
runner="$1"
source="$2"
imports="$3"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

if ! cmake -S "${source}/examples/rtss_client" -B "${work}/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="${source}/cmake/i686-w64-mingw32.cmake" -DCMAKE_MODULE_PATH="${source}/cmake" \
    -DVORNCAN_INCLUDE_DIR="${source}/include" -DVORNCAN_RTSS_IMPORT_DIR="${imports}" >"${work}/configure.log" 2>&1 ||
  ! cmake --build "${work}/build" >"${work}/build.log" 2>&1; then
  cat "${work}/configure.log" "${work}/build.log" 2>/dev/null; exit 1
fi
"${runner}" --images=rtss --client="${work}/build/rtss_client.rtss" >"${work}/out" 2>"${work}/err"
rc=$?
expected=$'1 board(s)\nsent: 0\nreceived: 0, id 123, 2 bytes ca fe'
if [[ ${rc} -ne 0 || "$(cat "${work}/out")" != "${expected}" ]]; then
  echo "exit status ${rc}; console:"; cat "${work}/out"; cat "${work}/err"; exit 1
fi
grep 'rtss_client' "${work}/err"
