#!/usr/bin/env bash
# check_default_scenario.sh VORNCAN_SIM SCENARIO WORK_DIR: the default run written as a
# scenario prints, on stdout and stderr, what the default run prints (the wall time
# aside).
set -euo pipefail
sim="$1" scenario="$2" work="$3"
mkdir -p "${work}"
"${sim}" >"${work}/plain.out" 2>"${work}/plain.err"
"${sim}" --scenario="${scenario}" >"${work}/scenario.out" 2>"${work}/scenario.err"
diff -u "${work}/plain.out" "${work}/scenario.out"
diff -u <(grep -v ' s wall$' "${work}/plain.err") <(grep -v ' s wall$' "${work}/scenario.err")
grep -q "^rxtest     exit code 0$" "${work}/scenario.err"
echo "the default scenario runs as the default run"
