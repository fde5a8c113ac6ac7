// The library's board table as the 32-bit image lays it out. The runner reads the
// figures of its summary out of the emulated processor's memory through it; the rtss
// build checks every field's offset and the size against the real table as the i686
// compiler lays it out (board_table_image_check.cpp).
#pragma once

#include <cstdint>

#include "driver/board_table.h"

// The fields of vorncan::BoardEntry in their order, as the 32-bit image holds them:
// X(type, name, dimensions), each pointer a 32-bit address. The mirror below and the
// rtss build's layout check are both made from this one list.
#define VORNCAN_BOARD_ENTRY_IMAGE_FIELDS(X)                       \
    X(uint16_t, active, )                                         \
    X(uint16_t, boardNo, )                                        \
    X(uint16_t, portCount, )                                      \
    X(uint32_t, regionBusAddr, [vorncan::PortSlots])              \
    X(uint32_t, regionBase, [vorncan::PortSlots])                 \
    X(uint32_t, regionLength, [vorncan::PortSlots])               \
    X(uint32_t, ioConfigAddr, )                                   \
    X(uint32_t, ioConfigLength, )                                 \
    X(uint16_t, vendorId, )                                       \
    X(uint16_t, deviceId, )                                       \
    X(uint16_t, subVendorId, )                                    \
    X(uint16_t, subSystemId, )                                    \
    X(uint16_t, reservedId, )                                     \
    X(uint16_t, irqLine, )                                        \
    X(uint16_t, busNumber, )                                      \
    X(uint8_t, irqInstalled, )                                    \
    X(uint32_t, irqHandle, )                                      \
    X(uint8_t, portReady, [vorncan::PortSlots])                   \
    X(uint8_t, rxIrqEnabled, [vorncan::PortSlots])                \
    X(uint32_t, bitTime, [vorncan::PortSlots])                    \
    X(CanPacket, rxRing, [vorncan::PortSlots][vorncan::RingSize]) \
    X(uint64_t, ringPos, [vorncan::PortSlots])                    \
    X(uint64_t, lastStamp, [vorncan::PortSlots])                  \
    X(uint8_t, windowMapped, [vorncan::PortSlots])                \
    X(uint8_t, windowsLive, )                                     \
    X(uint8_t, irqAttached, )                                     \
    X(uint32_t, isrBusy, )                                        \
    X(uint32_t, ringDropped, [vorncan::PortSlots])                \
    X(uint32_t, ringCleared, [vorncan::PortSlots])

namespace rtss {

#define VORNCAN_IMAGE_FIELD(type, name, dimensions) type name dimensions;
struct BoardEntryImage {
    VORNCAN_BOARD_ENTRY_IMAGE_FIELDS(VORNCAN_IMAGE_FIELD)
};
#undef VORNCAN_IMAGE_FIELD

struct BoardTableImage {
    uint8_t boardCount;
    BoardEntryImage entries[vorncan::MaxBoards];
};

// The table's symbol in the image's COFF symbol table (i686 names carry a leading
// underscore).
inline constexpr char BoardTableSymbol[] = "__ZN7vorncan10boardTableE";

}  // namespace rtss
