// Hexadecimal text as the CAN text formats write it: candump logs and the slcan
// line protocol share these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// The value of one hex digit (either case), or -1.
inline int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// A non-empty run of hex digits as a number; false on any other character.
inline bool ParseHex(std::string_view text, uint32_t& value) {
    value = 0;
    for (const char c : text) {
        const int digit = HexValue(c);
        if (digit < 0) {
            return false;
        }
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return !text.empty();
}

// `digits` upper-case hex digits of value, most significant first.
inline void AppendHex(std::string& out, uint32_t value, size_t digits) {
    static constexpr char HexDigits[] = "0123456789ABCDEF";
    for (size_t i = digits; i-- > 0;) {
        out += HexDigits[(value >> (4 * i)) & 0xFU];
    }
}

}  // namespace sim
