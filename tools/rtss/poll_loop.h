// Status polls the emulated processor can take in bulk. A loop that reads one byte
// register, tests it, and counts down a retry counter repeats the same read with
// nothing in between until the register changes or the counter runs out; while the
// machine says the read would repeat (no event due, nothing written), its iterations
// are taken at once: the reads counted and timed as the machine counts any repeat,
// the loop's registers set to what the iterations leave in them.
//
// Only the exact shapes below are recognised, instruction by instruction; anything
// else (another instruction, another addressing form, a wider counter step) is run
// by the processor as it stands, so a shape not recognised is slower, never
// different. The last iteration always runs on the processor, so whatever the code
// after the loop reads of the flags is what the processor computes.
//
//   L:  movzx  dest, byte [base + disp]      (0F B6, no SIB)
//       and    dest, imm  |  test dest, imm  (83 /4, 81 /4, 25, 24, F6 /0, A8, 85, 84)
//       je/jne EXIT                          (74, 75, 0F 84, 0F 85; EXIT is not L)
//       sub/add/dec/inc counter by 1         (83 /5, 83 /0, 48+r, 40+r, FF /1, FF /0;
//                                             32 bits, or 16 with a 66 prefix)
//       jne    L                             (75, 0F 85)
// with dest, base and counter three different registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace rtss {

struct PollLoop {
    uint8_t base;         // register numbers as x86 encodes them: eax ecx edx ebx esp ebp esi edi
    int32_t disp;         // the read is at base + disp
    uint8_t dest;         // the register the byte is read into (zero-extended)
    uint32_t mask;        // what the test looks at
    bool andWrites;       // and: dest keeps value & mask; test: dest keeps the value
    bool exitOnZero;      // je: the loop ends when (value & mask) is 0; jne: when it is not
    uint8_t counter;      // the retry counter's register
    uint8_t counterBits;  // 16 or 32
    int8_t step;          // +1 or -1 per iteration
};

// Recognises the loop that starts at the first of `size` code bytes, at `address`.
std::optional<PollLoop> RecognisePollLoop(const uint8_t* code, size_t size, uint32_t address);

// For a loop at the start of an iteration with the read answering `value`: how many
// whole iterations run before the one that leaves the loop (the test's or the
// counter's), 0 when this one does. The caller may take up to that many in bulk.
uint64_t IterationsBeforeTheLast(const PollLoop& loop, uint8_t value, uint32_t counter);

// The registers after `iterations` of them from `counter`, with the read answering
// `value`: dest's value and the counter register's.
uint32_t DestAfter(const PollLoop& loop, uint8_t value);
uint32_t CounterAfter(const PollLoop& loop, uint32_t counter, uint64_t iterations);

}  // namespace rtss
