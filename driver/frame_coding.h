// The frame codings shared by sending, the polled receive and the interrupt routine.
#pragma once

#include <cstdint>

#include "driver/board_table.h"
#include "platform/board_regs.h"

namespace vorncan {

struct TxImage {
    uint8_t bytes[reg::MaxFrameImage];
    uint8_t count;  // 3 + n for an 11-bit frame, 5 + n for a 29-bit frame
};

// Lays out a message for the transmit buffer (registers 16 onward). Reads the first
// min(length, 8) bytes of data, for remote frames too.
TxImage EncodeTxFrame(uint8_t extended, uint32_t id, uint8_t rtr, uint8_t length, const uint8_t* data);

// Where a decoded frame goes, field by field: the caller's variables (polled
// receive) or a ring slot (interrupt routine). Stores are atomic, so a slot being
// filled can be looked at by a reader that will then discard what it saw.
struct RxTarget {
    uint8_t* extended;
    uint32_t* id;
    uint8_t* rtr;
    uint8_t* length;
    uint8_t* data;  // at least 8 bytes; written only for data frames
};

// Reads the frame at the head of the receive queue from a port's window: registers
// 16, 17, 18, then 19 and 20 of a 29-bit frame, then the data bytes in rising order.
void DecodeRxFrame(uint8_t* window, const RxTarget& target);

// Timestamp of a frame just decoded on a port: one clock read, kept increasing per
// port and spaced by at least the frame's time on the bus. Updates lastStamp.
uint64_t StampRxFrame(uint32_t board, uint32_t port, uint8_t extended, uint8_t length);

// The rule itself, without the clock and the table.
constexpr uint64_t NextStamp(uint64_t now, uint64_t last, uint32_t bitTime, uint8_t extended,
                             uint8_t length) {
    constexpr int64_t ClockTakesOver = 1000;  // 100 us
    if (static_cast<int64_t>(now) > static_cast<int64_t>(last) &&
        static_cast<int64_t>(now - last) >= ClockTakesOver) {
        return now;
    }
    const uint32_t k = 552U * length + (extended != 0 ? 4624U : 3196U);
    const uint32_t d = (k * bitTime) >> 9;
    return last + d;
}

}  // namespace vorncan
