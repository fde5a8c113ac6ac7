// The library's board table as the 32-bit image lays it out: the fields of
// vorncan::BoardEntry in their order, each pointer as a 32-bit address. The runner
// reads the figures of its summary out of the emulated processor's memory through
// it; the rtss build checks every offset and the size against the real table as the
// i686 compiler lays it out (board_table_image_check.cpp).
#pragma once

#include <cstdint>

#include "driver/board_table.h"

namespace rtss {

struct BoardEntryImage {
    uint16_t active;
    uint16_t boardNo;
    uint16_t portCount;
    uint32_t regionBusAddr[vorncan::PortSlots];
    uint32_t regionBase[vorncan::PortSlots];
    uint32_t regionLength[vorncan::PortSlots];
    uint32_t ioConfigAddr;
    uint32_t ioConfigLength;
    uint16_t vendorId;
    uint16_t deviceId;
    uint16_t subVendorId;
    uint16_t subSystemId;
    uint16_t reservedId;
    uint16_t irqLine;
    uint16_t busNumber;
    uint8_t irqInstalled;
    uint32_t irqHandle;
    uint8_t portReady[vorncan::PortSlots];
    uint8_t rxIrqEnabled[vorncan::PortSlots];
    uint32_t bitTime[vorncan::PortSlots];
    CanPacket rxRing[vorncan::PortSlots][vorncan::RingSize];
    uint64_t ringPos[vorncan::PortSlots];
    uint64_t lastStamp[vorncan::PortSlots];
    uint8_t windowMapped[vorncan::PortSlots];
    uint8_t windowsLive;
    uint8_t irqAttached;
    uint32_t isrBusy;
    uint32_t ringDropped[vorncan::PortSlots];
    uint32_t ringCleared[vorncan::PortSlots];
};

struct BoardTableImage {
    uint8_t boardCount;
    BoardEntryImage entries[vorncan::MaxBoards];
};

// The table's symbol in the image's COFF symbol table (i686 names carry a leading
// underscore).
inline constexpr char BoardTableSymbol[] = "__ZN7vorncan10boardTableE";

}  // namespace rtss
