// Interrupt attachment, the receive interrupt enable of each port, and the
// interrupt routine that fills the receive rings.
#include "driver/board_table.h"
#include "driver/frame_coding.h"
#include "driver/handshake.h"
#include "driver/rx_ring.h"
#include "driver/window_gate.h"
#include "platform/board_regs.h"
#include "platform/regio.h"

namespace vorncan {
namespace {

uint16_t SwitchRxIrq(uint32_t board, uint32_t port, bool enable) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, port, PortChecksWithInit, frame); code != CAN_Success) {
        return code;
    }
    uint8_t* ctl = WindowBase(*frame.entry, frame.port);
    const uint8_t ier = ReadReg8(ctl, reg::IER);
    if (((ier & reg::IER_RIE) != 0) == enable) {
        return CAN_Success;
    }
    const uint8_t wanted =
        enable ? static_cast<uint8_t>(ier | reg::IER_RIE) : static_cast<uint8_t>(ier & ~reg::IER_RIE);
    if (!HandshakeReg8(ctl, reg::IER, wanted, ReadsBack(wanted))) {
        return enable ? CAN_RxIrqOnFailed : CAN_RxIrqOffFailed;
    }
    StoreShared(frame.entry->rxIrqEnabled[frame.port], static_cast<uint8_t>(enable ? 1 : 0));
    return CAN_Success;
}

}  // namespace

void RTAPI BoardIsr(void* context) {
    const uint16_t boardNo = LoadShared(*static_cast<uint16_t*>(context));
    const uint8_t board = static_cast<uint8_t>(boardNo);
    // A closed board has boardNo 255: there is no entry to serve.
    if (board >= MaxBoards) {
        return;
    }
    BoardEntry& entry = boardTable.entries[board];
    // A shut gate: the windows are going or gone (a close under way, or a release that
    // was refused), and nothing of the board may be touched.
    if (!EnterRoutine(entry)) {
        return;
    }
    uint8_t* bridge = WindowBase(entry, reg::BridgeWindow);
    WriteReg32(bridge, reg::INTCSR, reg::INTCSR_BOARD_OFF);
    const uint16_t ports = entry.portCount;
    for (uint8_t port = 1; port <= ports && port < PortSlots; ++port) {
        uint8_t* ctl = WindowBase(entry, port);
        if ((ReadReg8(ctl, reg::IR) & reg::IR_RI) == 0) {
            continue;
        }
        PushRxFrame(board, entry, port, ctl);
        WriteReg8(ctl, reg::CMR, reg::CMR_RRB);
    }
    WriteReg32(bridge, reg::INTCSR, reg::INTCSR_BOARD_ON);
    LeaveRoutine(entry);
}

}  // namespace vorncan

using namespace vorncan;

extern "C" uint16_t VORNCAN_CALL CAN_InstallIrq(uint32_t board) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, 0, BoardChecks, frame); code != CAN_Success) {
        return code;
    }
    BoardEntry& entry = *frame.entry;
    // Installed means attached: a board left marked installed by a detach that ended with
    // the bridge still enabled (15) holds no attachment any more. Answering 0 at once
    // would report a routine installed that no longer runs, and the ports whose receive
    // interrupt is on would wait on a ring nothing fills. So it no longer counts as
    // installed, its ports poll again, and the routine is attached anew.
    if (LoadShared(entry.irqInstalled) == 1) {
        if (LoadShared(entry.irqAttached) != 0) {
            return CAN_Success;
        }
        StoreShared(entry.irqInstalled, uint8_t{0});
    }
    // An attachment still held from an earlier install whose bridge enable failed and
    // whose release was refused is used again: attaching anew would overwrite its
    // handle, and the routine would stay attached twice with no way to release one.
    if (LoadShared(entry.irqAttached) == 0) {
        const RtHandle handle =
            RtAttachInterruptVector(nullptr, 0, BoardIsr, &entry.boardNo, RtIsrPriority, RtPciBus,
                                    entry.busNumber, entry.irqLine, entry.irqLine);
        StoreShared(entry.irqHandle, handle);
        if (handle == nullptr) {
            return CAN_IrqAttachFailed;
        }
        StoreShared(entry.irqAttached, uint8_t{1});
    }
    uint8_t* bridge = WindowBase(entry, reg::BridgeWindow);
    if (!HandshakeReg32(bridge, reg::INTCSR, reg::INTCSR_BOARD_ON, AnyBitOf(reg::INTCSR_BOARD_ON))) {
        // The bridge would not enable: the attachment is released again, so no routine
        // stays attached to a board that reports no routine installed.
        if (RtReleaseInterruptVector(LoadShared(entry.irqHandle)) != 0) {
            StoreShared(entry.irqAttached, uint8_t{0});
        }
        return CAN_IrqAttachFailed;
    }
    StoreShared(entry.irqInstalled, uint8_t{1});
    return CAN_Success;
}

extern "C" uint16_t VORNCAN_CALL CAN_RemoveIrq(uint32_t board) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, 0, BoardChecks, frame); code != CAN_Success) {
        return code;
    }
    BoardEntry& entry = *frame.entry;
    if (LoadShared(entry.irqInstalled) == 0) {
        return CAN_Success;
    }
    // After a detach that ended with the bridge still enabled, the attachment is
    // already gone and its handle must not be released twice.
    if (LoadShared(entry.irqAttached) != 0) {
        if (RtReleaseInterruptVector(LoadShared(entry.irqHandle)) == 0) {
            return CAN_IrqAttachFailed;
        }
        StoreShared(entry.irqAttached, uint8_t{0});
    }
    // A routine call that began before the release may still run, and its last write
    // would enable the bridge again: the disable waits for it. Should it not end in
    // time, the disable is not confirmed, and the next remove tries again.
    if (!WaitRoutineIdle(entry)) {
        return CAN_IrqDetachFailed;
    }
    uint8_t* bridge = WindowBase(entry, reg::BridgeWindow);
    const uint16_t ports = entry.portCount;
    const bool off = RunHandshake(
        [&] {
            WriteReg32(bridge, reg::INTCSR, reg::INTCSR_BOARD_OFF);
            for (uint8_t port = 1; port <= ports && port < PortSlots; ++port) {
                WriteReg8(WindowBase(entry, port), reg::CMR, reg::CMR_RRB);
            }
        },
        [&] { return ReadReg32(bridge, reg::INTCSR); }, ReadsBack(0, 0xFFFFFFFF));
    if (!off) {
        return CAN_IrqDetachFailed;
    }
    StoreShared(entry.irqInstalled, uint8_t{0});
    return CAN_Success;
}

extern "C" uint16_t VORNCAN_CALL CAN_IrqStatus(uint32_t board, uint8_t* installed) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, 0, BoardChecks, frame); code != CAN_Success) {
        return code;
    }
    *installed = LoadShared(frame.entry->irqInstalled) != 0 ? 1 : 0;
    return CAN_Success;
}

extern "C" uint16_t VORNCAN_CALL CAN_EnableRxIrq(uint32_t board, uint32_t port) {
    return SwitchRxIrq(board, port, true);
}

extern "C" uint16_t VORNCAN_CALL CAN_DisableRxIrq(uint32_t board, uint32_t port) {
    return SwitchRxIrq(board, port, false);
}

extern "C" uint16_t VORNCAN_CALL CAN_RxIrqStatus(uint32_t board, uint32_t port, uint8_t* enabled) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, port, PortChecksWithInit, frame); code != CAN_Success) {
        return code;
    }
    *enabled = ReadReg8(WindowBase(*frame.entry, frame.port), reg::IER) & reg::IER_RIE;
    return CAN_Success;
}
