#!/usr/bin/env bash
# check_package.sh install|subdirectory SOURCE_DIR BUILD_DIR WORK_DIR
#
# install: installs BUILD_DIR, then follows the README's steps for a client written
# outside the tree, as written, in WORK_DIR (where build/default is BUILD_DIR and
# examples/ the source tree's); then builds the consumer project against the install.
# subdirectory: builds the consumer project with the sources added as a subdirectory.
# Either way the example client runs against the simulator, its console compared with
# the expected one, a client whose entry is RxTestEntry runs, and the consumer's two
# programs run.
set -euo pipefail
mode="$1" source_dir="$2" build_dir="$3" work="$4"
here="${source_dir}/tests/package"
expected="${here}/can_client_output.txt"
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "${work}"
mkdir -p "${work}/build"
cd "${work}"

# The client's console must read as expected and the run must end with exit code 0,
# the summary naming the client by its own name.
check_client_run() {
    local out="$1" err="$2"
    diff -u "${expected}" "${out}" || fail "the client's console differs"
    grep -qE '^can_client +exit code 0$' "${err}" || fail "the summary does not report can_client's exit code 0"
    ! grep -q rxtest "${err}" || fail "the summary names rxtest"
}

consumer=(-S "${here}/consumer" -B "${work}/consumer" -DEXAMPLE_DIR="${source_dir}/examples/c_client")
case "${mode}" in
  install)
    ln -s "${build_dir}" build/default
    ln -s "${source_dir}/examples" examples
    export HOME="${work}/home"
    mkdir -p "${HOME}"
    # The README's commands, as written there.
    cmake --install build/default --prefix "$HOME/vorncan" >/dev/null
    cmake -S examples/c_client -B build/c_client -DCMAKE_PREFIX_PATH="$HOME/vorncan" >/dev/null
    cmake --build build/c_client >/dev/null
    "$HOME/vorncan/bin/vorncan-sim" --client=build/c_client/can_client.so >client.out 2>client.err ||
      { cat client.err; fail "vorncan-sim --client ended with status $?"; }
    check_client_run client.out client.err
    # Only the public headers are installed (the C interface, the platform layer, the
    # runner's front), and each compiles by itself against the install alone.
    include="$HOME/vorncan/include"
    while IFS= read -r header; do
      name="${header#"${include}/"}"
      case "${name}" in
        vorncan/vorncan.h | vorncan/rtx.h | vorncan/host/platform/*.h | vorncan/host/tools/run/simulation.h) ;;
        *) fail "an internal header is installed: ${name}" ;;
      esac
      "${CXX:-c++}" -std=c++20 -fsyntax-only -x c++ -I"${include}" -I"${include}/vorncan/host" "${header}" ||
        fail "${name} does not compile by itself against the install"
    done < <(find "${include}" -name '*.h' | sort)
    runner="$HOME/vorncan/bin/vorncan-sim"
    consumer+=(-DCMAKE_PREFIX_PATH="$HOME/vorncan")
    ;;
  subdirectory)
    consumer+=(-DVORNCAN_SOURCE_DIR="${source_dir}")
    runner="${work}/consumer/vorncan/bin/vorncan-sim"
    ;;
  *) fail "unknown mode ${mode}" ;;
esac

# Built from the sources the project is compiled once more: without a build type (no
# optimisation, no debug information) that takes a fifth less time, and it tells
# nothing less about the package.
build_type=Debug
if [[ "${mode}" == subdirectory ]]; then
  build_type=
fi
cmake "${consumer[@]}" -G Ninja -DCMAKE_BUILD_TYPE="${build_type}" >consumer.log 2>&1 || { cat consumer.log; fail "the consumer does not configure"; }
cmake --build "${work}/consumer" -j 2 >>consumer.log 2>&1 || { cat consumer.log; fail "the consumer does not build"; }
if [[ "${mode}" == subdirectory ]]; then
  "${runner}" --client="${work}/consumer/c_client/can_client.so" >client.out 2>client.err ||
    { cat client.err; fail "vorncan-sim --client ended with status $?"; }
  check_client_run client.out client.err
fi
# A client whose entry is RxTestEntry, built with vorncan_add_client() as the example is.
"${runner}" --client="${work}/consumer/entry_client.so" >entry.out 2>entry.err ||
  { cat entry.err; fail "vorncan-sim --client=entry_client.so ended with status $?"; }
[[ "$(cat entry.out)" == "entry_client: 1 board(s)" ]] || fail "entry_client's console: $(cat entry.out)"
grep -qE '^entry_client +exit code 0$' entry.err || { cat entry.err; fail "the summary does not report entry_client's exit code 0"; }
"${work}/consumer/runner_consumer" || fail "runner_consumer failed"
"${work}/consumer/driver_consumer" || fail "driver_consumer failed"
echo "package (${mode}): the example client and the consumer programs ran"
