#include "tools/rtss/target_printf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/machine/machine.h"

namespace rtss {
namespace {

constexpr uint32_t MaxString = 64 * 1024;
// Wider than the cap and than any string read: a field this wide prints the same first
// sim::PrintfCap characters as any wider one.
constexpr int64_t MaxField = 4 * static_cast<int64_t>(MaxString) + static_cast<int64_t>(sim::PrintfCap);

bool ReadString(const TargetMemory& memory, uint32_t address, std::string& out) {
    out.clear();
    for (uint32_t n = 0; n < MaxString; ++n) {
        char c = 0;
        if (!memory(address + n, &c, 1)) {
            return false;
        }
        if (c == '\0') {
            return true;
        }
        out += c;
    }
    return false;
}

// `directive` is one host printf directive made here from the flags, width and precision digits of
// the format and a conversion character this file picked for the value's host type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Only what fits under the cap is made.
template <typename T>
void Append(std::string& text, const std::string& directive, T value) {
    const int length = std::snprintf(nullptr, 0, directive.c_str(), value);
    if (length <= 0 || text.size() >= sim::PrintfCap) {
        return;
    }
    std::string piece(std::min(static_cast<size_t>(length), sim::PrintfCap - text.size()), '\0');
    std::snprintf(piece.data(), piece.size() + 1, directive.c_str(), value);
    text += piece;
}
#pragma GCC diagnostic pop

}  // namespace

bool FormatTargetPrintf(uint32_t format, uint32_t args, const TargetMemory& memory, std::string& text,
                        std::string& why) {
    std::string f;
    if (!ReadString(memory, format, f)) {
        why = "the format string is not readable memory";
        return false;
    }
    uint32_t next = args;
    bool argumentsReadable = true;
    auto take32 = [&]() {
        uint32_t value = 0;
        argumentsReadable = memory(next, &value, 4) && argumentsReadable;
        next += 4;
        return value;
    };
    auto take64 = [&]() {
        const uint64_t low = take32();
        return low | static_cast<uint64_t>(take32()) << 32;
    };

    text.clear();
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            text += f[i];
            continue;
        }
        // The host directive: flags, width and precision as given (a '*' taken from the
        // arguments), then a host length for the value's host type.
        std::string directive = "%";
        size_t j = i + 1;
        while (j < f.size() && std::strchr("-+ #0", f[j]) != nullptr) {
            directive += f[j++];
        }
        for (int part = 0; part < 2; ++part) {
            if (part == 1) {
                if (j >= f.size() || f[j] != '.') {
                    break;
                }
                directive += f[j++];
            }
            // A width or precision beyond MaxField is made MaxField: what the cap lets
            // through is the same, and the host never pads hundreds of megabytes.
            auto field = [&](int64_t n) { directive += std::to_string(std::clamp(n, -MaxField, MaxField)); };
            if (j < f.size() && f[j] == '*') {
                field(static_cast<int32_t>(take32()));
                ++j;
            }
            if (j < f.size() && f[j] >= '0' && f[j] <= '9') {
                int64_t n = 0;
                while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
                    n = std::min<int64_t>(n * 10 + (f[j++] - '0'), MaxField);
                }
                field(n);
            }
        }
        int longs = 0;  // l: 32 bits on the target, ll: 64
        int shorts = 0;
        while (j < f.size() && std::strchr("hlLqjzt", f[j]) != nullptr) {
            const char c = f[j++];
            if (c == 'h') {
                ++shorts;
            } else if (c == 'l') {
                ++longs;
            } else if (c == 'L' || c == 'q' || c == 'j') {
                longs = 2;
            }
        }
        if (j >= f.size()) {
            text += f.substr(i);
            break;
        }
        const char conversion = f[j];
        i = j;
        switch (conversion) {
            case '%':
                text += '%';
                break;
            case 'd':
            case 'i': {
                int64_t value = longs >= 2 ? static_cast<int64_t>(take64()) : static_cast<int32_t>(take32());
                if (shorts == 1) {
                    value = static_cast<int16_t>(value);
                } else if (shorts >= 2) {
                    value = static_cast<int64_t>(static_cast<uint8_t>(value) ^ 0x80U) - 0x80;
                }
                Append(text, directive + "lld", static_cast<long long>(value));
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                uint64_t value = longs >= 2 ? take64() : take32();
                if (shorts == 1) {
                    value = static_cast<uint16_t>(value);
                } else if (shorts >= 2) {
                    value = static_cast<uint8_t>(value);
                }
                Append(text, directive + "ll" + conversion, static_cast<unsigned long long>(value));
                break;
            }
            case 'c':
                Append(text, directive + "c", static_cast<int>(static_cast<unsigned char>(take32())));
                break;
            case 'p':
                Append(text, directive + "08X", static_cast<unsigned>(take32()));
                break;
            case 's': {
                const uint32_t at = take32();
                std::string s;
                if (at == 0) {
                    s = "(null)";
                } else if (!ReadString(memory, at, s)) {
                    why = "a string argument is not readable memory";
                    return false;
                }
                Append(text, directive + "s", s.c_str());
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A': {
                const uint64_t bits = take64();
                double value = 0;
                std::memcpy(&value, &bits, sizeof value);
                Append(text, directive + conversion, value);
                break;
            }
            default:
                // %n and anything unknown: printed as written, nothing written anywhere.
                text += '%';
                text += conversion;
                break;
        }
        if (!argumentsReadable) {
            why = "the arguments are not readable memory";
            return false;
        }
    }
    if (text.size() > sim::PrintfCap) {
        text.resize(sim::PrintfCap);
    }
    return true;
}

}  // namespace rtss
