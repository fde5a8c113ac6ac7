// What the fuzz target tells: a broken invariant (which aborts, so libFuzzer keeps the
// input), the steps of an input when VORNCAN_FUZZ_TRACE is set, and the figures of the
// whole run, printed at exit.
#pragma once

#include <cstdint>

namespace vornfuzz {

struct Figures {
    uint64_t inputs = 0;
    uint64_t calls = 0;
    uint64_t faults = 0;
    uint64_t pushed = 0;
    uint64_t delivered = 0;
    uint64_t tolerated = 0;
    uint64_t dropped = 0;     // frames the routine overwrote on a full ring
    uint64_t pulses = 0;      // interrupts forced through a bridge's local input
    uint64_t busyCloses = 0;  // closes and removals made while a routine call was inside
    ~Figures();
};
extern Figures figures;

extern const bool tracing;

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...);
__attribute__((format(printf, 1, 2))) void Trace(const char* format, ...);

}  // namespace vornfuzz
