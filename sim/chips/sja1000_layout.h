// What the controller's register file, receive path and transmit path share: the
// layout of the frame buffer and the internal RAM, the identifier bytes the filter
// compares.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "sim/chips/sja1000.h"

namespace sim::sja {

constexpr uint32_t RxRamMask = RxFifoBytes - 1;
static_assert((RxFifoBytes & RxRamMask) == 0, "the FIFO ring index wraps by masking");

constexpr bool InFrameBuffer(uint32_t offset) {
    return offset >= vorncan::reg::FRAME_BUFFER && offset <= vorncan::reg::FRAME_BUFFER_END;
}

// Bytes a frame takes in the FIFO: header, then data bytes (none for a remote frame).
constexpr uint32_t StoredBytes(bool extended, bool rtr, uint8_t dlc) {
    const uint32_t data = rtr ? 0 : std::min<uint32_t>(dlc & vorncan::reg::FRAME_INFO_DLC, MaxDataBytes);
    return (extended ? ExtHeaderBytes : StdHeaderBytes) + data;
}

// Identifier and RTR bits as registers 17..20 of the frame buffer lay them out; the
// acceptance filter compares the same layout.
using IdBytes = std::array<uint8_t, 4>;

inline IdBytes IdentifierBytes(const CanFrame& f) {
    IdBytes b{};
    if (f.extended) {
        b[0] = static_cast<uint8_t>(f.id >> 21);
        b[1] = static_cast<uint8_t>(f.id >> 13);
        b[2] = static_cast<uint8_t>(f.id >> 5);
        b[3] = static_cast<uint8_t>(((f.id << 3) & EXT_ID4_BITS) | (f.rtr ? vorncan::reg::EXT_ID4_RTR : 0));
    } else {
        b[0] = static_cast<uint8_t>(f.id >> 3);
        b[1] = static_cast<uint8_t>(((f.id << 5) & STD_ID2_BITS) | (f.rtr ? vorncan::reg::STD_ID2_RTR : 0));
    }
    return b;
}

// Whether `value` matches `code` in every bit that `care` selects and the mask does
// not declare don't-care.
constexpr bool Matches(uint8_t value, uint8_t code, uint8_t mask, uint8_t care) {
    return ((value ^ code) & ~mask & care) == 0;
}

constexpr uint8_t LowNibble = 0x0F;
constexpr uint8_t AllBits = 0xFF;
constexpr uint8_t StdId2AndRtr = STD_ID2_BITS | vorncan::reg::STD_ID2_RTR;
constexpr uint8_t ExtId4AndRtr = EXT_ID4_BITS | vorncan::reg::EXT_ID4_RTR;

// The frame a frame-buffer image describes (frame information, identifier bytes,
// data), its bytes read through byte(i).
template <typename Byte>
CanFrame DecodeFrameImage(Byte byte) {
    const uint8_t info = byte(0);
    CanFrame f;
    f.extended = (info & vorncan::reg::FRAME_INFO_FF) != 0;
    f.rtr = (info & vorncan::reg::FRAME_INFO_RTR) != 0;
    f.dlc = static_cast<uint8_t>(info & vorncan::reg::FRAME_INFO_DLC);
    uint32_t data = 0;
    if (f.extended) {
        f.id = ((static_cast<uint32_t>(byte(1)) << 24) | (static_cast<uint32_t>(byte(2)) << 16) |
                (static_cast<uint32_t>(byte(3)) << 8) | byte(4)) >>
               3;
        data = ExtHeaderBytes;
    } else {
        f.id = ((static_cast<uint32_t>(byte(1)) << 8) | byte(2)) >> 5;
        data = StdHeaderBytes;
    }
    for (uint32_t i = 0; i < f.DataBytes(); ++i) {
        f.data[i] = byte(data + i);
    }
    return f;
}

}  // namespace sim::sja
