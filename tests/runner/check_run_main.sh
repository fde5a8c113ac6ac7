#!/usr/bin/env bash
# check_run_main.sh SOURCE_DIR: scripts/run-main.sh stays quiet while the build
# succeeds and then runs the runner with its arguments; when the build fails, it shows
# the build's errors and exits 1. A stand-in cmake on PATH plays the build.
set -uo pipefail
source_dir="$1"
[[ -x "${source_dir}/build/default/bin/vorncan-sim" ]] || { echo "SKIPPED: no default build"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cat >"${work}/cmake" <<'SH'
#!/usr/bin/env bash
if [[ "$1" == "--build" && -n "${FAKE_BUILD_FAILS:-}" ]]; then
  echo "driver/send.cpp:12:3: error: expected ';' before '}' token"
  exit 2
fi
echo "-- cmake says a lot when it works"
SH
chmod +x "${work}/cmake"

PATH="${work}:${PATH}" "${source_dir}/scripts/run-main.sh" --version >"${work}/out" 2>"${work}/err"
rc=$?
[[ ${rc} -eq 0 && "$(cat "${work}/out")" == "vorncan-sim "* && ! -s "${work}/err" ]] ||
  fail "a good build: exit ${rc}, stdout '$(cat "${work}/out")', stderr '$(cat "${work}/err")'"

FAKE_BUILD_FAILS=1 PATH="${work}:${PATH}" "${source_dir}/scripts/run-main.sh" >"${work}/out" 2>"${work}/err"
rc=$?
[[ ${rc} -eq 1 && ! -s "${work}/out" ]] || fail "a failed build: exit ${rc}, stdout '$(cat "${work}/out")'"
grep -qF "driver/send.cpp:12:3: error: expected ';'" "${work}/err" || fail "the build's error is not shown: $(cat "${work}/err")"
echo "run-main.sh: quiet on success, shows the build's errors"
