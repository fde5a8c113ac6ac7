#include "driver/frame_coding.h"

namespace vorncan {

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

}  // namespace vorncan
