// libFuzzer target over the driver's whole export surface.
//
// Each input builds a simulated machine (machine_builder: boards, ports, bridge kinds,
// odd BARs, platform faults at start-up) and runs the library's start-up scan; then
// the step player plays up to 64 steps from the rest of the input (step_player: export
// calls with arbitrary arguments, frames arriving or sent by a peer, time passing,
// faults switched on and off, floods, pulses, closes with a routine call inside). The
// interrupt routine runs inline as the lines call for it. Every export call is held to
// its row of tests/export_rows.h (the codes it may return, its call frame, what it
// hands back, its post-condition for the code it returned), and after every step the
// invariant checker's invariants over the whole table must hold; a violation aborts,
// so libFuzzer keeps the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_report.h"
#include "tests/fuzz/invariant_checker.h"
#include "tests/fuzz/machine_builder.h"
#include "tests/fuzz/step_player.h"

namespace {

constexpr size_t MaxSteps = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ++vornfuzz::figures.inputs;
    FuzzedDataProvider in(data, size);
    const std::unique_ptr<vornfuzz::FuzzMachine> rig = vornfuzz::BuildMachine(in);
    vornfuzz::InvariantChecker checker(*rig);
    vornfuzz::StepPlayer player(in, *rig, checker);
    for (size_t step = 0; step < MaxSteps && !player.Done(); ++step) {
        player.Step();
    }
    return 0;
}
