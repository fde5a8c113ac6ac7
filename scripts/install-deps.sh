#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, where they are missing.
# Usage: scripts/install-deps.sh [build|test]
set -euo pipefail

build_packages=(cmake ninja-build g++ make binutils libgtest-dev libgmock-dev googletest libbenchmark-dev
                libcli11-dev nlohmann-json3-dev libtomlplusplus-dev libunicorn-dev pkgconf)
test_packages=(clang clang-tidy clang-tidy-22 clang-format libclang-rt-14-dev spin valgrind python3
               g++-mingw-w64-i686 binutils-mingw-w64-i686 can-utils python3-can tshark librsvg2-bin)

wanted=("${build_packages[@]}")
if [[ "${1:-test}" == "test" ]]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [[ "$(id -u)" != 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
