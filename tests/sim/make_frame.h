// A CAN frame from its fields, for the tests of the text and capture formats.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim/bus/can_bus.h"

namespace vorntest {

inline sim::CanFrame Frame(uint32_t id, bool extended, bool rtr, uint8_t dlc,
                           std::vector<uint8_t> data = {}) {
    sim::CanFrame f;
    f.id = id;
    f.extended = extended;
    f.rtr = rtr;
    f.dlc = dlc;
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
}

}  // namespace vorntest
