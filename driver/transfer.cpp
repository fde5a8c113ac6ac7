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

// Takes one frame for a receive export, from the ring or the controller, after the
// call frame. dataBytes tells how many of frame.data the caller is given.
uint16_t ReceiveFrame(uint32_t board, uint32_t port, CanPacket& frame, uint8_t& dataBytes) {
    CallFrame call{};
    if (const uint16_t code = EnterCallFrame(board, port, PortChecksWithInit, call); code != CAN_Success) {
        return code;
    }
    BoardEntry& entry = *call.entry;
    const uint8_t p = call.port;

    if (InRingMode(entry, p)) {
        if (!PopRxFrame(entry, p, frame)) {
            return CAN_RxEmpty;
        }
        // The slot's bytes, a remote frame's too: what an earlier frame left there.
        dataBytes = frame.length;
        return CAN_Success;
    }

    // Frames left in the ring from ring mode are discarded before the controller is read.
    if (RingCount(entry, p) != 0) {
        static_cast<void>(CAN_ClearSoftBuffer(call.board, p));
    }
    uint8_t* ctl = WindowBase(entry, p);
    if ((ReadReg8(ctl, reg::SR) & reg::SR_RBS) == 0) {
        return CAN_RxEmpty;
    }
    DecodeRxFrame(ctl, RxTarget{&frame.extended, &frame.id, &frame.rtr, &frame.length, frame.data});
    // A remote frame brings no data bytes: the caller's stay as they are.
    dataBytes = frame.rtr != 0 ? 0 : frame.length;
    frame.timestamp = StampRxFrame(call.board, p, frame.extended, frame.length);
    WriteReg8(ctl, reg::CMR, reg::CMR_RRB);
    return CAN_Success;
}

}  // namespace

}  // namespace vorncan

using namespace vorncan;

extern "C" uint16_t VORNCAN_CALL CAN_SendWithoutStruct(uint32_t board, uint32_t port, uint32_t extended,
                                                       uint32_t id, uint32_t rtr, uint32_t length,
                                                       const uint8_t* data) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, port, PortChecksWithInit, frame); code != CAN_Success) {
        return code;
    }
    uint8_t* ctl = WindowBase(*frame.entry, frame.port);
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
    CanPacket frame;
    uint8_t dataBytes = 0;
    if (const uint16_t code = ReceiveFrame(board, port, frame, dataBytes); code != CAN_Success) {
        return code;
    }
    *extended = frame.extended;
    *id = frame.id;
    *rtr = frame.rtr;
    *length = frame.length;
    std::memcpy(data, frame.data, dataBytes);
    *stampHigh = static_cast<uint32_t>(frame.timestamp >> 32);
    *stampLow = static_cast<uint32_t>(frame.timestamp);
    return CAN_Success;
}

extern "C" uint16_t VORNCAN_CALL CAN_ReceiveMsg(uint32_t board, uint32_t port, CanPacket* packet) {
    // The packet is neither read nor written before a frame has been taken, so a
    // refused call leaves it alone, null or not.
    CanPacket frame;
    uint8_t dataBytes = 0;
    if (const uint16_t code = ReceiveFrame(board, port, frame, dataBytes); code != CAN_Success) {
        return code;
    }
    packet->id = frame.id;
    packet->extended = frame.extended;
    packet->rtr = frame.rtr;
    packet->length = frame.length;
    packet->timestamp = frame.timestamp;
    std::memcpy(packet->data, frame.data, dataBytes);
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
    return ReadReg8(WindowBase(*frame.entry, frame.port), reg::RMC);
}

extern "C" uint16_t VORNCAN_CALL CAN_ClearSoftBuffer(uint32_t board, uint32_t port) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, port, PortChecks, frame); code != CAN_Success) {
        return code;
    }
    ClearRing(*frame.entry, frame.port);
    return CAN_ClearDataOverrun(frame.board, frame.port);
}
