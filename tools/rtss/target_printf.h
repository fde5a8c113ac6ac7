// Console output of the images: the printf convention applied to a format string and
// arguments in the emulated processor's memory, with the target's type sizes (int
// and long 32 bits, long long 64, pointers 32, doubles 64 bits in two stack slots).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rtss {

// Reads `length` bytes of the processor's memory at an address; false where none is.
using TargetMemory = std::function<bool(uint32_t address, void* target, uint32_t length)>;

// Formats the string at `format` with the arguments that start at stack address
// `args`, cut off at sim::PrintfCap characters. Returns false with the reason for a format or argument that
// cannot be read.
bool FormatTargetPrintf(uint32_t format, uint32_t args, const TargetMemory& memory, std::string& text,
                        std::string& why);

}  // namespace rtss
