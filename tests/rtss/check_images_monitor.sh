#!/usr/bin/env bash
# Runs the monitor on the host images and with --images=rtss (its calls then go to the
# library image on the emulated i686), a scenario it plays and a replay with its
# default client, and checks that the two print the same candump lines byte for byte,
# the same summary and the same --stats, all but the wall time. Then a client image
# that cannot be bound: the run is refused before any output is opened.
set -uo pipefail
runner="$1"
source_dir="$2"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

printf '(1.000000) can0 123#112233\n(1.010000) can0 321#R2\n(1.012000) can0 1ABCDEF0#R8\n' >"${work}/recorded.log"
cases=("--scenario=${source_dir}/scenarios/example.toml" "--replay=${work}/recorded.log")

status=0
for run in "${cases[@]}"; do
  for mode in host images; do
    args=("${run}" --trace-start=0 "--stats=${work}/${mode}.json")
    if [[ "${mode}" == images ]]; then
      args+=(--images=rtss)
    fi
    "${runner}" "${args[@]}" >"${work}/${mode}.out" 2>"${work}/${mode}.err"
    rc=$?
    if [[ ${rc} -ne 0 ]]; then
      echo "vorncan-sim ${args[*]} exited with ${rc}"; cat "${work}/${mode}.err"; exit 1
    fi
    sed -E 's/ s virtual, [0-9.]+ s wall$/ s virtual/' "${work}/${mode}.err" >"${work}/${mode}.summary"
    grep -v '"wallSeconds"' "${work}/${mode}.json" >"${work}/${mode}.stats"
  done
  if [[ ! -s "${work}/images.out" ]]; then
    echo "${run}: the monitor printed nothing"; status=1
  fi
  for part in out summary stats; do
    if ! cmp -s "${work}/host.${part}" "${work}/images.${part}"; then
      echo "${run}: the ${part} differs:"; diff "${work}/host.${part}" "${work}/images.${part}"; status=1
    fi
  done
done
# The replay's remote frames were answered, through the image's CAN_SendMsg.
if ! grep -q 'port2 1ABCDEF0#0102030405060708$' "${work}/images.out"; then
  echo "the images' monitor did not answer the remote frame:"; cat "${work}/images.out"; status=1
fi
# The images are bound before the outputs open: a client that is no PE image leaves
# the trace as it was.
printf 'kept\n' >"${work}/kept.log"
printf 'not an image\n' >"${work}/junk.rtss"
"${runner}" --images=rtss "--client=${work}/junk.rtss" "--trace=${work}/kept.log" >/dev/null 2>"${work}/junk.err"
rc=$?
if [[ ${rc} -ne 1 || "$(cat "${work}/kept.log")" != kept ]] ||
  ! grep -q '^vorncan-sim: junk not started: cannot bind the program image: .*; no output was opened$' "${work}/junk.err"; then
  echo "a client image that cannot be bound: exit status ${rc}, trace now '$(cat "${work}/kept.log")':"
  cat "${work}/junk.err"; status=1
fi
exit ${status}
