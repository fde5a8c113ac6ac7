#!/usr/bin/env bash
# Runs the main job twice, on the host images and with --images=rtss (the shipped
# images on the emulated i686), and checks that the two print the same console byte
# for byte and the same summary, all but the wall time, and both end with status 0.
set -uo pipefail
runner="$1"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

for mode in host images; do
  args=()
  if [[ "${mode}" == images ]]; then
    args=(--images=rtss)
  fi
  "${runner}" "${args[@]}" >"${work}/${mode}.out" 2>"${work}/${mode}.err"
  rc=$?
  if [[ ${rc} -ne 0 ]]; then
    echo "vorncan-sim ${args[*]} exited with ${rc}"; cat "${work}/${mode}.err"; exit 1
  fi
  sed -E 's/ s virtual, [0-9.]+ s wall$/ s virtual/' "${work}/${mode}.err" >"${work}/${mode}.summary"
done

status=0
if ! cmp -s "${work}/host.out" "${work}/images.out"; then
  echo "the consoles differ:"; diff <(cat -A "${work}/host.out") <(cat -A "${work}/images.out"); status=1
fi
if ! cmp -s "${work}/host.summary" "${work}/images.summary"; then
  echo "the summaries differ:"; diff "${work}/host.summary" "${work}/images.summary"; status=1
fi
if ! grep -q '^Test 10000 Msg Cnt:Send OK: 10000 , Send Error: 34464 $' "${work}/images.out"; then
  echo "the images' console lacks the report:"; cat -A "${work}/images.out"; status=1
fi
echo "images: $(grep '^time ' "${work}/images.err")"
exit ${status}
