// The frame codings shared by sending, the polled receive and the interrupt routine.
#pragma once

#include <cstdint>

#include "driver/board_table.h"
#include "platform/board_regs.h"
#include "platform/regio.h"
#include "platform/rtx.h"

namespace vorncan {

inline constexpr uint8_t MaxDataBytes = 8;

constexpr uint8_t ClampLength(uint8_t length) {
    return length > MaxDataBytes ? MaxDataBytes : length;
}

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

// Reads the frame at the head of the receive queue from a port's window: registers
// 16, 17, 18, then 19 and 20 of a 29-bit frame, then the data bytes in rising order.
// Inline, like the timestamp below: the routine decodes straight into the ring slot
// with no call and no target record in memory.
inline void DecodeRxFrame(uint8_t* window, const RxTarget& target) {
    const uint8_t info = ReadReg8(window, reg::FRAME_INFO);
    const uint8_t length = ClampLength(info & reg::FRAME_INFO_DLC);
    const uint8_t rtr = (info >> 6) & 1U;
    const uint8_t extended = (info >> 7) & 1U;
    const uint32_t r17 = ReadReg8(window, reg::FRAME_ID);
    const uint32_t r18 = ReadReg8(window, reg::FRAME_ID + 1);
    uint32_t id = 0;
    uint32_t dataAt = reg::STD_DATA;
    if (extended != 0) {
        const uint32_t r19 = ReadReg8(window, reg::FRAME_ID + 2);
        const uint32_t r20 = ReadReg8(window, reg::FRAME_ID + 3);
        id = ((r17 << 24) | (r18 << 16) | (r19 << 8) | r20) >> 3;
        dataAt = reg::EXT_DATA;
    } else {
        id = (((r17 << 8) | r18) >> 5) & 0x7FFU;
    }
    StoreShared(*target.extended, extended);
    StoreShared(*target.rtr, rtr);
    StoreShared(*target.length, length);
    StoreShared(*target.id, id);
    if (rtr == 0) {
        // Each data register straight into its destination byte, in rising order.
        uint8_t* data = target.data;
        for (uint8_t i = 0; i < length; ++i) {
            StoreShared(data[i], ReadReg8(window, dataAt + i));
        }
    }
}

// Timestamp of a frame just decoded on a port, from one clock read (the rule is
// NextStamp: the clock once it is 100 us or more past the port's last stamp, else the
// last stamp plus the frame's time on the bus at the port's bit period, which is 0
// on a port never configured). Updates lastStamp.
inline uint64_t StampRxFrame(uint32_t board, uint32_t port, uint8_t extended, uint8_t length) {
    BoardEntry& entry = boardTable.entries[static_cast<uint8_t>(board)];
    const uint8_t p = static_cast<uint8_t>(port);
    uint64_t now = 0;
    RtGetClockTime(RtClockFastest, &now);
    const uint64_t stamp =
        NextStamp(now, LoadShared(entry.lastStamp[p]), LoadShared(entry.bitTime[p]), extended, length);
    StoreShared(entry.lastStamp[p], stamp);
    return stamp;
}

}  // namespace vorncan
