#!/usr/bin/env bash
# coverage.sh BUILD_DIR [--write-page]: replays tests/fuzz/corpus once with
# driver_fuzz_coverage of the fuzz project in BUILD_DIR (configured and built there
# first unless the fuzz test's build has made it), prints the driver's coverage and
# checks that the corpus reaches the paths no single frame or inline call reaches by
# itself: the drop on a full ring, the ring index wrap, the routine for a closed board
# and behind a shut gate, the receive interrupt switch off failing (13), and a close
# waiting out a routine call in progress.
# It then writes both tables (paths reached, and lines and branches per driver file)
# as the reliability page shows them, and fails when the page shows other figures, so
# the page cannot go stale; --write-page puts the new tables into the page instead.
# Exit 77 when clang or its coverage tools are missing.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "${here}/../.." && pwd)"
build="$1"
write_page=0
[[ "${2:-}" == "--write-page" ]] && write_page=1
page="${root}/docs/RELIABILITY.md"

find_tool() {
    for name in "$@"; do
        command -v "${name}" >/dev/null 2>&1 && { command -v "${name}"; return 0; }
    done
    return 1
}
cxx="$(find_tool clang++-14 clang++)" || { echo "SKIPPED: clang++ not found"; exit 77; }
suffix="${cxx##*clang++}"
profdata="$(find_tool "llvm-profdata${suffix}" llvm-profdata)" || { echo "SKIPPED: llvm-profdata not found"; exit 77; }
cov="$(find_tool "llvm-cov${suffix}" llvm-cov)" || { echo "SKIPPED: llvm-cov not found"; exit 77; }
generator=Ninja
command -v ninja >/dev/null 2>&1 || generator="Unix Makefiles"

target="${build}/driver_fuzz_coverage"
if [[ ! -x "${target}" ]]; then
    cmake -S "${here}" -B "${build}" -G "${generator}" -DCMAKE_CXX_COMPILER="${cxx}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVORNCAN_FUZZ_COVERAGE=ON >"${build}.log" 2>&1 &&
        cmake --build "${build}" --target driver_fuzz_coverage -j 4 >>"${build}.log" 2>&1 ||
        { cat "${build}.log"; echo "FAIL: build"; exit 1; }
fi

out="${build}/coverage"
mkdir -p "${out}"
rm -f "${out}"/*.profraw
LLVM_PROFILE_FILE="${out}/corpus.profraw" "${target}" -runs=0 "${root}"/tests/fuzz/corpus/* 2>&1 | tail -1
"${profdata}" merge -o "${out}/corpus.profdata" "${out}/corpus.profraw" || exit 1
report="${out}/report.txt"
"${cov}" report "${target}" -instr-profile="${out}/corpus.profdata" "${root}"/driver/*.cpp "${root}"/driver/*.h \
    >"${report}" || exit 1
cat "${report}"

show="${out}/driver.txt"
"${cov}" show "${target}" -instr-profile="${out}/corpus.profdata" -show-branches=count \
    "${root}"/driver/*.cpp "${root}"/driver/*.h >"${show}" || exit 1

failed=0
# The count of the source line right after the first line holding TEXT in FILE.
count_after() {
    awk -v file="$1" -v text="$2" '
        /^\/.*:$/ { current = $0 }
        index(current, file) && index($0, text) { want = 1; next }
        want && /^ *[0-9]+\|/ { split($0, f, "|"); gsub(/ /, "", f[2]); print f[2]; exit }' "${show}"
}
# The count of a line holding TEXT in FILE.
count_of() {
    awk -v file="$1" -v text="$2" '
        /^\/.*:$/ { current = $0 }
        index(current, file) && index($0, text) && /^ *[0-9]+\|/ { split($0, f, "|"); gsub(/ /, "", f[2]); print f[2]; exit }' "${show}"
}
# The True or False count of the first branch report after the line holding TEXT.
branch_after() {
    awk -v file="$1" -v text="$2" -v side="$3" '
        /^\/.*:$/ { current = $0 }
        index(current, file) && index($0, text) { want = 1; next }
        want && /Branch \(/ { match($0, side ": [0-9.]+[kM]?"); print substr($0, RSTART + length(side) + 2, RLENGTH - length(side) - 2); exit }' "${show}"
}
tables="${out}/tables.md"
{
    echo "| Path | Reached |"
    echo "|---|---|"
} >"${tables}"
reached() {
    local what="$1" count="$2"
    if [[ -z "${count}" || "${count}" == "0" ]]; then
        echo "NOT REACHED: ${what}"
        echo "| ${what} | not reached |" >>"${tables}"
        failed=1
    else
        echo "reached ${count} times: ${what}"
        echo "| ${what} | ${count} times |" >>"${tables}"
    fi
}
reached "a frame dropped on a full ring" "$(count_of rx_ring.h 'StoreShared(entry.ringDropped[port], LoadShared(entry.ringDropped[port]) + 1)')"
reached "a ring index wrapping to 0" "$(branch_after rx_ring.h 'constexpr uint16_t RingNext' True)"
reached "the routine for a closed board" "$(count_after interrupts.cpp 'if (board >= MaxBoards) {')"
reached "the routine behind a shut gate" "$(count_after interrupts.cpp 'if (!EnterRoutine(entry)) {')"
reached "CAN_DisableRxIrq returning 13" "$(branch_after interrupts.cpp 'return enable ? CAN_RxIrqOnFailed : CAN_RxIrqOffFailed;' False)"
reached "a close or removal giving up on a routine call in progress" \
    "$(count_after window_gate.h 'if (now - start >= RoutineWaitLimit) {')"

# Lines and branches of every driver file, as llvm-cov's report gives them.
{
    echo
    echo "| Driver file | Lines | Branches |"
    echo "|---|---|---|"
    awk '
        function row(name, lines, missedLines, lineCover, branches, missedBranches, branchCover) {
            b = branches == 0 ? "none" : branchCover " of " branches
            printf "| %s | %s of %s | %s |\n", name, lineCover, lines, b
        }
        $1 ~ /\.(cpp|h)$/ { row($1, $8, $9, $10, $11, $12, $13) }
        $1 == "TOTAL" { total = sprintf("| all of the driver | %s of %s | %s of %s |", $10, $8, $13, $11) }
        END { print total }' "${report}"
} >>"${tables}"

begin='<!-- coverage.sh tables: begin -->'
end='<!-- coverage.sh tables: end -->'
shown="${out}/shown.md"
awk -v begin="${begin}" -v end="${end}" '$0 == end { on = 0 } on { print } $0 == begin { on = 1 }' "${page}" >"${shown}"
if [[ "${write_page}" == 1 ]]; then
    awk -v begin="${begin}" -v end="${end}" -v tables="${tables}" '
        $0 == end { while ((getline line < tables) > 0) print line; on = 0 }
        !on { print }
        $0 == begin { on = 1 }' "${page}" >"${page}.new" && mv "${page}.new" "${page}"
    echo "wrote the coverage tables into ${page}"
elif ! diff -u "${shown}" "${tables}"; then
    echo "FAIL: docs/RELIABILITY.md shows other coverage figures than this run (diff above, - page, + run);"
    echo "      tests/fuzz/coverage.sh ${build} --write-page puts this run's tables into the page"
    failed=1
fi
exit "${failed}"
