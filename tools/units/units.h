// The units the tools write for people, one form each: durations in seconds, bit rates
// and hexadecimal numbers. Every room of tools/ may use them; they need nothing but
// the standard library.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vornsim {

inline constexpr uint64_t NanosPerSecond = 1'000'000'000;

// Nanoseconds as seconds, for arithmetic and figures.
constexpr double SecondsOf(uint64_t ns) {
    return static_cast<double>(ns) / static_cast<double>(NanosPerSecond);
}

// How SecondsText writes the fraction.
enum class Fraction {
    Trimmed,  // trailing zeros dropped, none for a whole second: "1.5 s", "60 s"
    Fixed,    // every decimal kept, so figures line up: "1.500000 s", "60.000000 s"
};

// Nanoseconds as seconds with at most `decimals` decimals (0 to 9; the rest is cut,
// not rounded, so a time never reads later than it is).
inline std::string SecondsText(uint64_t ns, int decimals = 9, Fraction fraction = Fraction::Trimmed) {
    decimals = decimals < 0 ? 0 : decimals > 9 ? 9 : decimals;
    uint64_t scale = NanosPerSecond;
    for (int n = 0; n < decimals; ++n) {
        scale /= 10;
    }
    uint64_t part = ns % NanosPerSecond / scale;
    int digits = decimals;
    if (fraction == Fraction::Trimmed) {
        while (digits > 0 && part % 10 == 0) {
            part /= 10;
            --digits;
        }
    }
    char text[48];
    if (digits == 0) {
        std::snprintf(text, sizeof text, "%" PRIu64 " s", ns / NanosPerSecond);
    } else {
        std::snprintf(text, sizeof text, "%" PRIu64 ".%0*" PRIu64 " s", ns / NanosPerSecond, digits, part);
    }
    return text;
}

// A bit rate: "1 Mbit/s", "500 kbit/s", "62.5 kbit/s"; 0 is no rate at all.
inline std::string RateText(uint32_t bitRate) {
    if (bitRate == 0) {
        return "no bit rate (no port took part)";
    }
    char text[32];
    if (bitRate % 1'000'000 == 0) {
        std::snprintf(text, sizeof text, "%u Mbit/s", bitRate / 1'000'000);
    } else {
        std::snprintf(text, sizeof text, "%g kbit/s", bitRate / 1000.0);
    }
    return text;
}

// A number in hexadecimal with its prefix: "0x10000".
inline std::string HexText(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

}  // namespace vornsim
