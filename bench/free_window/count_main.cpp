// Instruction counts per operation: every operation of ops.h runs a fixed number of steps
// between two callgrind client requests, which zero the counts and then dump them under
// the operation's name (bench/callgrind.sh reads the dumps). Outside valgrind the
// requests do nothing and the program only runs the loops.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>

#include "bench/free_window/ops.h"

namespace {

constexpr unsigned long WarmUp = 1000;

template <void (*SetUp)(), void (*Step)()>
void Count(const char* name, unsigned long steps, int frames) {
    SetUp();
    for (unsigned long n = 0; n < WarmUp; ++n) {
        Step();
    }
    CALLGRIND_ZERO_STATS;
    for (unsigned long n = 0; n < steps; ++n) {
        Step();
    }
    CALLGRIND_DUMP_STATS_AT(name);
    std::printf("%s %lu %d\n", name, steps, frames);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long steps = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
#define FREEWIN_COUNT(name, setUp, step, frames) \
    Count<freewin::ops::setUp, freewin::ops::step>(#name, steps, frames);
    FREEWIN_OPS(FREEWIN_COUNT)
    return 0;
}
