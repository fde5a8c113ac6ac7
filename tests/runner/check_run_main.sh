#!/usr/bin/env bash
# check_run_main.sh SOURCE_DIR: scripts/run-main.sh keeps stdout for the runner's
# console: the package installer's output and its own line go to stderr, the build
# stays quiet while it succeeds and builds only the three targets the main job runs;
# when the build fails, it shows the build's errors and exits 1. Stand-ins on PATH
# play the package tools (every package missing) and cmake.
set -uo pipefail
source_dir="$1"
[[ -x "${source_dir}/build/default/bin/vorncan-sim" ]] || { echo "SKIPPED: no default build"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cat >"${work}/cmake" <<'SH'
#!/usr/bin/env bash
echo "$*" >>"${FAKE_CMAKE_CALLS}"
if [[ "$1" == "--build" && -n "${FAKE_BUILD_FAILS:-}" ]]; then
  echo "driver/send.cpp:12:3: error: expected ';' before '}' token"
  exit 2
fi
echo "-- cmake says a lot when it works"
SH
cat >"${work}/dpkg-query" <<'SH'
#!/usr/bin/env bash
exit 1
SH
cat >"${work}/apt-get" <<'SH'
#!/usr/bin/env bash
echo "Reading package lists..."
echo "Setting up $* ..."
SH
printf '#!/usr/bin/env bash\nexec "$@"\n' >"${work}/sudo"
chmod +x "${work}/cmake" "${work}/dpkg-query" "${work}/apt-get" "${work}/sudo"
export FAKE_CMAKE_CALLS="${work}/calls"

PATH="${work}:${PATH}" "${source_dir}/scripts/run-main.sh" --version >"${work}/out" 2>"${work}/err"
rc=$?
[[ ${rc} -eq 0 && "$(cat "${work}/out")" == "vorncan-sim "* ]] ||
  fail "a good build: exit ${rc}, stdout '$(cat "${work}/out")', stderr '$(cat "${work}/err")'"
grep -q "Setting up" "${work}/err" || fail "the installer's output is not on stderr: '$(cat "${work}/err")'"
grep -qx "run-main.sh: building vorncan-sim VORNCAN_RTX rxtest in build/default" "${work}/err" ||
  fail "no line on what is built: '$(cat "${work}/err")'"
! grep -q "cmake says" "${work}/err" || fail "a good build is not quiet: '$(cat "${work}/err")'"
grep -qx -- "--build --preset default -j [0-9]* --target vorncan-sim VORNCAN_RTX rxtest" "${work}/calls" ||
  fail "the build is not of the three targets: '$(cat "${work}/calls")'"

FAKE_BUILD_FAILS=1 PATH="${work}:${PATH}" "${source_dir}/scripts/run-main.sh" >"${work}/out" 2>"${work}/err"
rc=$?
[[ ${rc} -eq 1 && ! -s "${work}/out" ]] || fail "a failed build: exit ${rc}, stdout '$(cat "${work}/out")'"
grep -qF "driver/send.cpp:12:3: error: expected ';'" "${work}/err" || fail "the build's error is not shown: $(cat "${work}/err")"
echo "run-main.sh: stdout holds the console only, the three targets built, the build's errors shown"
