// What the machine's parts share inside sim/machine/ and nowhere else.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace sim::machine_parts {

// Window bases handed out by Map: addresses that are never real memory, far apart,
// so the accessor can tell every window by its base.
constexpr uintptr_t FirstWindowBase = 0x7A00'0000'0000ULL;
constexpr uintptr_t WindowSpacing = 0x10'0000ULL;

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
