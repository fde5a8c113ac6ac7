#!/usr/bin/env bash
# A bad command line: nothing on stdout, one line on stderr that points at --help,
# exit status 2, and no run.
set -uo pipefail
runner="$1"
out="$("${runner}" --ports 3 2>/dev/null)"
err="$("${runner}" --ports 3 2>&1 >/dev/null)"
"${runner}" --ports 3 >/dev/null 2>&1
rc=$?
expected="vorncan-sim: --ports: '3' is not one of 1|2|4 (see vorncan-sim --help)"
if [[ ${rc} -ne 2 || -n "${out}" || "${err}" != "${expected}" ]]; then
  echo "exit ${rc}, stdout '${out}', stderr '${err}'"; exit 1
fi
