// What the machine's parts share inside sim/machine/ and nowhere else.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace sim::machine_parts {

// Builds with checks hold every count-kept interrupt line to what its functions say.
#ifdef NDEBUG
constexpr bool CheckedLines = false;
#else
constexpr bool CheckedLines = true;
#endif

// Whether the calling thread is running an interrupt routine (inline or on the
// interrupt thread): the routine's own accesses never run it again.
extern thread_local constinit bool inRoutine;

inline std::string Hex(uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

}  // namespace sim::machine_parts
