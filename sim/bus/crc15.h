// The CRC of a classic CAN frame: 15 bits, polynomial x^15 + x^14 + x^10 + x^8 + x^7 +
// x^4 + x^3 + 1, over start of frame to the end of the data field.
#pragma once

#include <cstdint>

namespace sim {

inline constexpr uint32_t Crc15Bits = 15;
inline constexpr uint16_t Crc15Polynomial = 0x4599;
inline constexpr uint16_t Crc15Mask = (1U << Crc15Bits) - 1;

// One step of the CRC register for one message bit.
constexpr uint16_t Crc15Step(uint16_t crc, uint32_t bit) {
    const bool feedback = ((bit ^ (crc >> (Crc15Bits - 1))) & 1U) != 0;
    crc = static_cast<uint16_t>((crc << 1) & Crc15Mask);
    return feedback ? static_cast<uint16_t>(crc ^ Crc15Polynomial) : crc;
}

}  // namespace sim
