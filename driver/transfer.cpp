// Sending and receiving: the transmit path, the polled receive, and the client
// side of the receive ring.
#include <cstring>

#include "driver/board_table.h"
#include "driver/frame_coding.h"
#include "driver/handshake.h"
#include "driver/rx_ring.h"
#include "platform/board_regs.h"
#include "platform/regio.h"

namespace vorncan {
namespace {

bool InRingMode(BoardEntry& entry, uint8_t port) {
    return LoadShared(entry.irqInstalled) != 0 && LoadShared(entry.rxIrqEnabled[port]) != 0;
}

}  // namespace

void ClearRing(BoardEntry& entry, uint32_t port) {
    uint64_t seen = LoadRingPos(entry, port);
    for (;;) {
        const RingPos pos = UnpackRingPos(seen);
        if (SwapRingPos(entry, port, seen, RingPos{0, 0, pos.tag + 1})) {
            std::atomic_ref<uint32_t>(entry.ringCleared[port])
                .fetch_add(RingFill(pos), std::memory_order_relaxed);
            return;
        }
    }
}

}  // namespace vorncan

using namespace vorncan;

extern "C" uint16_t VORNCAN_CALL CAN_SendWithoutStruct(uint32_t board, uint32_t port, uint32_t extended,
                                                       uint32_t id, uint32_t rtr, uint32_t length,
                                                       const uint8_t* data) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, port, PortChecksWithInit, frame); code != CAN_Success) {
        return code;
    }
    uint8_t* ctl = frame.entry->regionBase[frame.port];
    const TxImage image = EncodeTxFrame(static_cast<uint8_t>(extended), id, static_cast<uint8_t>(rtr),
                                        static_cast<uint8_t>(length), data);
    // The transmit buffer is not checked first: a send does not wait for a free buffer.
    WriteRegBlock(ctl, reg::FRAME_BUFFER, image.bytes, image.count);
    WriteReg8(ctl, reg::CMR, reg::CMR_TR);
    if (!RunWait([ctl] { return ReadReg8(ctl, reg::SR); }, BitSet(reg::SR_TCS))) {
        return CAN_TxNotComplete;
    }
    return CAN_Success;
}

extern "C" uint16_t VORNCAN_CALL CAN_SendMsg(uint32_t board, uint32_t port, const CanPacket* packet) {
    const uint8_t extended = packet->extended;
    const uint8_t rtr = packet->rtr;
    const uint8_t length = packet->length;
    const uint32_t id = packet->id;
    uint8_t buffer[8] = {};
    std::memcpy(buffer, packet->data, length > 8 ? 8 : length);
    return CAN_SendWithoutStruct(board, port, extended, id, rtr, length, buffer);
}

extern "C" uint16_t VORNCAN_CALL CAN_ReceiveWithoutStruct(uint32_t board, uint32_t port, uint8_t* extended,
                                                          uint32_t* id, uint8_t* rtr, uint8_t* length,
                                                          uint8_t* data, uint32_t* stampHigh,
                                                          uint32_t* stampLow) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, port, PortChecksWithInit, frame); code != CAN_Success) {
        return code;
    }
    BoardEntry& entry = *frame.entry;
    const uint8_t p = frame.port;

    if (InRingMode(entry, p)) {
        CanPacket slot;
        if (!PopRxFrame(entry, p, slot)) {
            return CAN_RxEmpty;
        }
        *extended = slot.extended;
        *id = slot.id;
        *rtr = slot.rtr;
        *length = slot.length;
        *stampHigh = static_cast<uint32_t>(slot.timestamp >> 32);
        *stampLow = static_cast<uint32_t>(slot.timestamp);
        std::memcpy(data, slot.data, slot.length);
        return CAN_Success;
    }

    // Frames left in the ring from ring mode are discarded before the controller is read.
    if (RingCount(entry, p) != 0) {
        static_cast<void>(CAN_ClearSoftBuffer(frame.board, p));
    }
    uint8_t* ctl = entry.regionBase[p];
    if ((ReadReg8(ctl, reg::SR) & reg::SR_RBS) == 0) {
        return CAN_RxEmpty;
    }
    DecodeRxFrame(ctl, RxTarget{extended, id, rtr, length, data});
    const uint64_t stamp = StampRxFrame(frame.board, p, *extended, *length);
    *stampHigh = static_cast<uint32_t>(stamp >> 32);
    *stampLow = static_cast<uint32_t>(stamp);
    WriteReg8(ctl, reg::CMR, reg::CMR_RRB);
    return CAN_Success;
}

extern "C" uint16_t VORNCAN_CALL CAN_ReceiveMsg(uint32_t board, uint32_t port, CanPacket* packet) {
    uint8_t extended = 0;
    uint32_t id = 0;
    uint8_t rtr = 0;
    uint8_t length = 0;
    // A polled remote frame delivers no data bytes: the packet then gets the bytes it
    // already holds, never whatever this buffer would otherwise contain.
    uint8_t data[8];
    std::memcpy(data, packet->data, sizeof data);
    uint32_t stampHigh = 0;
    uint32_t stampLow = 0;
    const uint16_t code =
        CAN_ReceiveWithoutStruct(board, port, &extended, &id, &rtr, &length, data, &stampHigh, &stampLow);
    if (code != CAN_Success) {
        return code;
    }
    packet->id = id;
    packet->extended = extended;
    packet->rtr = rtr;
    packet->length = length;
    packet->timestamp = (static_cast<uint64_t>(stampHigh) << 32) | stampLow;
    std::memcpy(packet->data, data, length);
    return CAN_Success;
}

extern "C" uint16_t VORNCAN_CALL CAN_RxMsgCount(uint32_t board, uint32_t port) {
    CallFrame frame{};
    if (EnterCallFrame(board, port, PortChecksWithInit, frame) != CAN_Success) {
        return 0;
    }
    if (InRingMode(*frame.entry, frame.port)) {
        return RingCount(*frame.entry, frame.port);
    }
    return ReadReg8(frame.entry->regionBase[frame.port], reg::RMC);
}

extern "C" uint16_t VORNCAN_CALL CAN_ClearSoftBuffer(uint32_t board, uint32_t port) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, port, PortChecks, frame); code != CAN_Success) {
        return code;
    }
    ClearRing(*frame.entry, frame.port);
    return CAN_ClearDataOverrun(frame.board, frame.port);
}
