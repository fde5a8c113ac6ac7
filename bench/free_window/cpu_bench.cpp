// What the driver's own code costs per operation, register access made free (plain
// memory windows, the real target's accessors), beside the floor of moving one frame:
// a plain copy of one 32-byte slot into another. A further reference, that copy and one
// compare-and-swap of a 64-bit word, is the least a ring whose out-index has two writers
// (the pop, and the routine dropping the oldest frame) can do.
#include <benchmark/benchmark.h>

#include "bench/free_window/ops.h"

namespace {

template <void (*SetUp)(), void (*Step)(), int Frames>
void Run(benchmark::State& state) {
    SetUp();
    for (auto _ : state) {
        Step();
    }
    state.counters["frames_per_step"] = Frames;
}

#define FREEWIN_REGISTER(name, setUp, step, frames) \
    BENCHMARK(Run<freewin::ops::setUp, freewin::ops::step, frames>)->Name(#name);
FREEWIN_OPS(FREEWIN_REGISTER)

}  // namespace
