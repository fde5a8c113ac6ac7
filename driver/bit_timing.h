// Bit timing of the 16 MHz controller clock: the fixed bit-rate rows and the bit
// period that a pair of bus timing register values gives.
#pragma once

#include <cstdint>

namespace vorncan {

// Bit period in units of 10 ns: quanta per bit (TSEG1 + TSEG2 + 3) times the quantum
// ((BRP + 1) x 125 ns), truncated. Synchronisation jump width and sampling do not enter it.
constexpr uint32_t BitTimeOf(uint8_t btr0, uint8_t btr1) {
    const uint32_t quantaPerBit = ((static_cast<uint32_t>(btr1) >> 4) & 7U) + (btr1 & 0x0FU) + 3U;
    const uint32_t prescaler = (btr0 & 0x3FU) + 1U;
    return (quantaPerBit * prescaler * 200U) >> 4;
}

struct BaudRow {
    uint8_t btr0;
    uint8_t btr1;
    uint32_t bitTime;
    uint32_t bitRate;  // bits per second
};

// Rows 1..8 of the baud index; index 0 takes the caller's own register values.
inline constexpr BaudRow BaudTable[] = {
    {0x31, 0x1C, 10000, 10'000}, {0x18, 0x1C, 5000, 20'000},   {0x09, 0x1C, 2000, 50'000},
    {0x03, 0x1C, 800, 125'000},  {0x01, 0x1C, 400, 250'000},   {0x00, 0x1C, 200, 500'000},
    {0x00, 0x16, 125, 800'000},  {0x00, 0x14, 100, 1'000'000},
};
inline constexpr uint8_t BaudRows = sizeof(BaudTable) / sizeof(BaudTable[0]);

constexpr bool BaudTableMatchesFormula() {
    for (const BaudRow& row : BaudTable) {
        if (BitTimeOf(row.btr0, row.btr1) != row.bitTime || row.bitTime * row.bitRate != 100'000'000U) {
            return false;
        }
    }
    return true;
}
static_assert(BaudRows == 8);
static_assert(BaudTableMatchesFormula(), "every bit-rate row satisfies the bit period formula");
static_assert(BitTimeOf(0, 0) == 37 && BitTimeOf(0xFF, 0xFF) == 2 * BaudTable[0].bitTime);

}  // namespace vorncan
