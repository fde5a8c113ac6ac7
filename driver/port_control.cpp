// Port reset, initialisation and configuration; status and raw register access.
#include "driver/bit_timing.h"
#include "driver/board_table.h"
#include "driver/handshake.h"
#include "platform/board_regs.h"
#include "platform/regio.h"

namespace vorncan {
namespace {

uint8_t PortResetBit(uint8_t port) {
    return static_cast<uint8_t>(1U << (port - 1));
}

// MOD as it leaves reset mode: single acceptance filter, the other bits as read.
uint8_t OperatingMode(uint8_t mod) {
    return static_cast<uint8_t>((mod & ~reg::MOD_RM) | reg::MOD_AFM);
}

// Resets the port's controller through the board's port reset register and forgets
// the port's software state: ready flag, receive interrupt flag, ring and last stamp.
void ResetPort(BoardEntry& entry, uint8_t port) {
    WriteReg8(WindowBase(entry, reg::PortResetWindow), reg::PORTRST, PortResetBit(port));
    ClearPortState(entry, port, true);
}

bool InitialiseController(uint8_t* ctl) {
    if (!HandshakeReg8(ctl, reg::CDR, reg::CDR_PELICAN, ReadsBack(reg::CDR_PELICAN)) ||
        !HandshakeReg8(ctl, reg::IER, reg::IER_ALL_OFF, ReadsBack(0)) ||
        !HandshakeReg8(ctl, reg::RBSA, 0, ReadsBack(0))) {
        return false;
    }
    const uint8_t mod = ReadReg8(ctl, reg::MOD);
    return HandshakeReg8(ctl, reg::MOD, OperatingMode(mod), BitClear(reg::MOD_RM));
}

}  // namespace
}  // namespace vorncan

using namespace vorncan;

extern "C" uint16_t VORNCAN_CALL CAN_Reset(uint32_t board, uint32_t port) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, port, PortChecks, frame); code != CAN_Success) {
        return code;
    }
    BoardEntry& entry = *frame.entry;
    ResetPort(entry, frame.port);
    return CAN_Success;
}

extern "C" uint16_t VORNCAN_CALL CAN_Init(uint32_t board, uint32_t port) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, port, PortChecks, frame); code != CAN_Success) {
        return code;
    }
    BoardEntry& entry = *frame.entry;
    ResetPort(entry, frame.port);
    if (!InitialiseController(WindowBase(entry, frame.port))) {
        return CAN_PortInitFailed;
    }
    StoreShared(entry.portReady[frame.port], uint8_t{1});
    return CAN_Success;
}

extern "C" uint16_t VORNCAN_CALL CAN_ConfigWithoutStruct(uint32_t board, uint32_t port,
                                                         uint32_t acceptanceCode, uint32_t acceptanceMask,
                                                         uint32_t baudIndex, uint32_t btr0, uint32_t btr1) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, port, PortChecks, frame); code != CAN_Success) {
        return code;
    }
    BoardEntry& entry = *frame.entry;
    if (LoadShared(entry.portReady[frame.port]) == 1) {
        ClearPortState(entry, frame.port, false);
    } else if (CAN_Init(frame.board, frame.port) != CAN_Success) {
        return CAN_PortInitFailed;
    }

    const uint8_t index = static_cast<uint8_t>(baudIndex);
    if (index > BaudRows) {
        return CAN_BitTimingFailed;
    }
    uint8_t timing0 = static_cast<uint8_t>(btr0);
    uint8_t timing1 = static_cast<uint8_t>(btr1);
    if (index != 0) {
        timing0 = BaudTable[index - 1].btr0;
        timing1 = BaudTable[index - 1].btr1;
    }
    StoreShared(entry.bitTime[frame.port], BitTimeOf(timing0, timing1));

    uint8_t* ctl = WindowBase(entry, frame.port);
    const uint8_t mod = ReadReg8(ctl, reg::MOD);
    if (!HandshakeReg8(ctl, reg::MOD, static_cast<uint8_t>(mod | reg::MOD_RM), BitSet(reg::MOD_RM))) {
        return CAN_EnterResetFailed;
    }
    if (!HandshakeReg32(ctl, reg::ACR0, acceptanceCode, ReadsBack(acceptanceCode, 0xFFFFFFFF))) {
        return CAN_AcceptCodeFailed;
    }
    if (!HandshakeReg32(ctl, reg::AMR0, acceptanceMask, ReadsBack(acceptanceMask, 0xFFFFFFFF))) {
        return CAN_AcceptMaskFailed;
    }
    if (!HandshakeReg8(ctl, reg::BTR0, timing0, ReadsBack(timing0)) ||
        !HandshakeReg8(ctl, reg::BTR1, timing1, ReadsBack(timing1))) {
        return CAN_BitTimingFailed;
    }
    if (!HandshakeReg8(ctl, reg::OCR, reg::OCR_NORMAL_PUSH_PULL, ReadsBack(reg::OCR_NORMAL_PUSH_PULL)) ||
        !HandshakeReg8(ctl, reg::RBSA, 0, ReadsBack(0)) ||
        !HandshakeReg8(ctl, reg::MOD, OperatingMode(mod), BitClear(reg::MOD_RM))) {
        return CAN_PortSetupFailed;
    }
    return CAN_Success;
}

extern "C" uint16_t VORNCAN_CALL CAN_Config(uint32_t board, uint32_t port, const CanPortConfig* config) {
    // Read byte by byte: the record needs no alignment.
    const auto* bytes = reinterpret_cast<const uint8_t*>(config);
    const auto le32 = [bytes](uint32_t at) {
        return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
               (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
    };
    return CAN_ConfigWithoutStruct(board, port, le32(0), le32(4), bytes[8], bytes[9], bytes[10]);
}

extern "C" uint16_t VORNCAN_CALL CAN_Status(uint32_t board, uint32_t port, uint8_t* status) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, port, PortChecks, frame); code != CAN_Success) {
        return code;
    }
    *status = ReadReg8(WindowBase(*frame.entry, frame.port), reg::SR);
    return CAN_Success;
}

extern "C" uint8_t VORNCAN_CALL CAN_InputByte(uint32_t board, uint32_t port, uint32_t offset) {
    CallFrame frame{};
    const uint16_t at = static_cast<uint16_t>(offset);
    if (EnterCallFrame(board, port, PortChecks, frame) != CAN_Success || at >= reg::ControllerRegisters) {
        return 0;
    }
    return ReadReg8(WindowBase(*frame.entry, frame.port), at);
}

extern "C" void VORNCAN_CALL CAN_OutputByte(uint32_t board, uint32_t port, uint32_t offset, uint32_t value) {
    CallFrame frame{};
    const uint16_t at = static_cast<uint16_t>(offset);
    if (EnterCallFrame(board, port, PortChecks, frame) != CAN_Success || at >= reg::ControllerRegisters) {
        return;
    }
    WriteReg8(WindowBase(*frame.entry, frame.port), at, static_cast<uint8_t>(value));
}

extern "C" uint16_t VORNCAN_CALL CAN_ClearDataOverrun(uint32_t board, uint32_t port) {
    uint8_t status = 0;
    if (const uint16_t code = CAN_Status(board, port, &status); code != CAN_Success) {
        return code;
    }
    if ((status & reg::SR_DOS) == 0) {
        return CAN_Success;
    }
    uint8_t* ctl = WindowBase(*EntryOrNull(board), static_cast<uint8_t>(port));
    const bool cleared = RunHandshake([ctl] { WriteReg8(ctl, reg::CMR, reg::CMR_CDO); },
                                      [ctl] { return ReadReg8(ctl, reg::SR); }, BitClear(reg::SR_DOS));
    return cleared ? CAN_Success : CAN_OverrunNotCleared;
}
