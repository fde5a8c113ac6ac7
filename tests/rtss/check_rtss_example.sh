#!/usr/bin/env bash
# Installs the rtss build into a scratch prefix and builds examples/rtss_client
# against it as a user does: the toolchain file and vorncan_add_rtss_client() from the
# prefix, which finds the headers and the import libraries there too. Then runs the
# image on the emulated target against the installed images and checks its console
# and exit status.
#   check_rtss_example.sh <vorncan-sim> <source tree> <rtss build dir>
set -uo pipefail
runner="$1"
source="$2"
rtss_build="$3"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
prefix="${work}/prefix"
cmake_dir="${prefix}/lib/cmake/vorncan"

if ! cmake --install "${rtss_build}" --prefix "${prefix}" >"${work}/install.log" 2>&1 ||
  ! cmake -S "${source}/examples/rtss_client" -B "${work}/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="${cmake_dir}/i686-w64-mingw32.cmake" -DCMAKE_MODULE_PATH="${cmake_dir}" \
    >"${work}/configure.log" 2>&1 ||
  ! cmake --build "${work}/build" >"${work}/build.log" 2>&1; then
  cat "${work}/install.log" "${work}/configure.log" "${work}/build.log" 2>/dev/null; exit 1
fi
"${runner}" --images="${prefix}/lib/vorncan/rtss" --client="${work}/build/rtss_client.rtss" >"${work}/out" 2>"${work}/err"
rc=$?
expected=$'1 board(s)\nsent: 0\nreceived: 0, id 123, 2 bytes ca fe'
if [[ ${rc} -ne 0 || "$(cat "${work}/out")" != "${expected}" ]]; then
  echo "exit status ${rc}; console:"; cat "${work}/out"; cat "${work}/err"; exit 1
fi
grep 'rtss_client' "${work}/err"
