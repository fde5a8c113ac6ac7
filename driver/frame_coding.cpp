#include "driver/frame_coding.h"

#include "platform/regio.h"

namespace vorncan {
namespace {

constexpr uint8_t MaxDataBytes = 8;

uint8_t ClampLength(uint8_t length) {
    return length > MaxDataBytes ? MaxDataBytes : length;
}

}  // namespace

TxImage EncodeTxFrame(uint8_t extended, uint32_t id, uint8_t rtr, uint8_t length, const uint8_t* data) {
    TxImage image{};
    const uint8_t n = ClampLength(length);
    uint8_t at = 0;
    if (extended != 0) {
        image.bytes[0] = static_cast<uint8_t>(reg::FRAME_INFO_FF | (rtr != 0 ? reg::FRAME_INFO_RTR : 0) | n);
        image.bytes[1] = static_cast<uint8_t>(id >> 21);
        image.bytes[2] = static_cast<uint8_t>(id >> 13);
        image.bytes[3] = static_cast<uint8_t>(id >> 5);
        image.bytes[4] = static_cast<uint8_t>((id << 3) | (rtr != 0 ? reg::EXT_ID4_RTR : 0));
        at = 5;
    } else {
        image.bytes[0] = static_cast<uint8_t>((rtr != 0 ? reg::FRAME_INFO_RTR : 0) | n);
        image.bytes[1] = static_cast<uint8_t>(id >> 3);
        image.bytes[2] = static_cast<uint8_t>((id << 5) | (rtr != 0 ? reg::STD_ID2_RTR : 0));
        at = 3;
    }
    for (uint8_t i = 0; i < n; ++i) {
        image.bytes[at + i] = data[i];
    }
    image.count = static_cast<uint8_t>(at + n);
    return image;
}

void DecodeRxFrame(uint8_t* window, const RxTarget& target) {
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

uint64_t StampRxFrame(uint32_t board, uint32_t port, uint8_t extended, uint8_t length) {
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
