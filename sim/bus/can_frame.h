// A classic CAN frame as the nodes of a segment see it.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

struct CanFrame {
    uint32_t id = 0;  // right-aligned, 11 or 29 bits
    bool extended = false;
    bool rtr = false;
    uint8_t dlc = 0;  // data length code as sent, 0..15 (at most 8 data bytes are carried)
    std::array<uint8_t, 8> data{};

    uint8_t DataBytes() const { return rtr ? 0 : (dlc > 8 ? 8 : dlc); }
    // Equal as on the wire: identifiers within their width, only the data bytes carried.
    bool operator==(const CanFrame& other) const;
};

}  // namespace sim
