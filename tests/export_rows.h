// One row per export: the checks its call frame makes, how it answers a failed check,
// whether it brings a port that is not ready up on the way, what it hands back through
// pointers, every code it may return, and what must hold after it returns each code.
// The call-frame test holds the rows to what the driver does on fixed cases; the
// fuzzer checks every call it makes against its row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/call_view.h"
#include "vorncan/vorncan.h"

namespace vorntest {

enum class Frame : uint8_t {
    None,         // no check: the board number only picks an entry, if any
    BoardNumber,  // board recorded (3)
    Board,        // board recorded (3), board active (2)
    Port,         // those, then the port (4)
};

enum class Reply : uint8_t {
    Code,    // a failed check returns its code
    Silent,  // a failed check returns 0 or does nothing
    Value,   // a value, no code
    None,    // nothing
};

// What an export hands back through its pointers.
enum class Output : uint8_t {
    None,
    Byte,   // one byte, written only on success
    Flag,   // one byte, 0 or 1, written on success
    Frame,  // a received frame, written on success
    Info,   // the entry's figures, written whatever the board's state
};

// Null when every condition holds after the call, else the one that broke.
using PostCondition = const char* (*)(const CallView&);

struct ExportRow {
    std::string_view name;  // the export without its CAN_ prefix
    Frame frame;
    Reply reply;
    bool initialises;  // leaves a port that was not ready ready (a failure on the way gives 7)
    bool wholeBoard;   // changes every port of its board, not only the one it names
    bool restarts;     // empties the ring and clears lastStamp of its port (every port: of its board)
    Output output;
    PostCondition post;
    std::array<uint16_t, 12> codes;
    size_t codeCount;

    constexpr bool Allows(uint64_t code) const {
        for (size_t n = 0; n < codeCount; ++n) {
            if (codes[n] == code) {
                return true;
            }
        }
        return false;
    }
};

struct RowShape {
    Frame frame;
    Reply reply;
    bool initialises = false;
    bool wholeBoard = false;
    bool restarts = false;
    Output output = Output::None;
};

template <typename... Codes>
constexpr ExportRow Row(std::string_view name, RowShape shape, PostCondition post, Codes... codes) {
    static_assert(sizeof...(codes) <= 12);
    return ExportRow{name,
                     shape.frame,
                     shape.reply,
                     shape.initialises,
                     shape.wholeBoard,
                     shape.restarts,
                     shape.output,
                     post,
                     {static_cast<uint16_t>(codes)...},
                     sizeof...(codes)};
}

// ---- Post-conditions ------------------------------------------------------------------
// Each reads the view of a call whose checks passed (a refused call is held to the
// general conditions below alone).

namespace post {

inline constexpr const char* Holds = nullptr;

inline bool SameBoardFields(const BoardState& a, const BoardState& b) {
    return a.active == b.active && a.boardNo == b.boardNo && a.irqInstalled == b.irqInstalled &&
           a.irqAttached == b.irqAttached && a.windowsLive == b.windowsLive;
}

inline const char* Unchanged(const CallView& v) {
    if (!(v.after == v.before) || v.accesses != 0 || v.mappingsAfter != v.mappingsBefore ||
        v.attachmentsAfter != v.attachmentsBefore) {
        return "it changed the table or touched the board";
    }
    return Holds;
}

inline const char* DllVersion(const CallView& v) {
    return v.result != vorncan::DllVersion ? "not the library's version" : Unchanged(v);
}

inline const char* TotalBoard(const CallView& v) {
    return v.result != v.boardCount ? "not the number of boards found" : Unchanged(v);
}

inline const char* SystemFreq(const CallView& v) {
    return v.result != vorncan::TimestampHz ? "not the timestamps' clock" : Unchanged(v);
}

inline const char* BoardInf(const CallView& v) {
    if (v.entry == nullptr) {
        return v.outputWritten ? "it wrote for a board beyond the table" : Unchanged(v);
    }
    const vorncan::BoardEntry& e = *v.entry;
    if (v.output[0] != e.vendorId || v.output[1] != e.deviceId || v.output[2] != e.subVendorId ||
        v.output[3] != e.subSystemId || v.output[4] != 0 || v.output[5] != e.irqLine) {
        return "it reported other figures than the entry's";
    }
    return Unchanged(v);
}

inline const char* CardPortNum(const CallView& v) {
    if (v.entry == nullptr) {
        return v.outputWritten ? "it wrote for a board beyond the table" : Unchanged(v);
    }
    return v.output[0] != static_cast<uint8_t>(v.entry->portCount) ? "not the entry's port count"
                                                                   : Unchanged(v);
}

inline const char* BoardIsActive(const CallView& v) {
    return v.result != v.before.active ? "not the entry's active flag" : Unchanged(v);
}

inline const char* Exit(const CallView& v) {
    if (v.entry == nullptr) {
        return Unchanged(v);
    }
    BoardState expected = v.before;
    expected.active = 0;
    if (!(v.after == expected) || v.accesses != 0 || v.mappingsAfter != v.mappingsBefore ||
        v.attachmentsAfter != v.attachmentsBefore) {
        return "it did more than clear the active flag";
    }
    return Holds;
}

inline const char* ActiveBoard(const CallView& v) {
    if (v.result == CAN_BoardStateWrong) {
        return v.before.active != 1 ? "2 for a board that was not active" : Unchanged(v);
    }
    if (v.before.active != 0) {
        return "an active board was activated again";
    }
    if (v.after.boardNo != (v.result == CAN_Success ? v.board : v.before.boardNo) ||
        v.after.irqInstalled != v.before.irqInstalled) {
        return "boardNo or irqInstalled left wrong";
    }
    if (v.result != CAN_Success) {
        return v.after.active != 0 || v.after.windowsLive != v.before.windowsLive
                   ? "a failed activation left the board active"
                   : Holds;
    }
    if (v.after.active != 1 || v.after.windowsLive != 1 || v.accesses != 0) {
        return "the board is not active with every window live";
    }
    for (uint32_t w = 0; w <= v.before.portCount && w < vorncan::PortSlots; ++w) {
        const PortState& p = v.after.ports[w];
        if (p.mapped != 1 || p.ready != 0 || p.rxIrq != 0 || p.fill != 0 || p.lastStamp != 0 ||
            p.bitTime != v.before.ports[w].bitTime) {
            return "a window unmapped or a port's state not cleared";
        }
    }
    return Holds;
}

inline const char* CloseBoard(const CallView& v) {
    if (v.result == CAN_Success && v.before.active == 0) {
        return Unchanged(v);
    }
    if (v.result == CAN_WindowMapFailed) {
        if (v.after.active != 1 || v.after.boardNo != v.before.boardNo) {
            return "a close that failed left the board inactive";
        }
        if (v.after.windowsLive != 0) {
            // The board is still in service: every window it had is still there.
            for (uint32_t w = 0; w < vorncan::PortSlots; ++w) {
                if (v.after.ports[w].mapped != v.before.ports[w].mapped) {
                    return "a close left a board in service with a window gone";
                }
            }
        }
        return Holds;
    }
    if (v.after.active != 0 || v.after.boardNo != vorncan::NoBoard || v.after.windowsLive != 0) {
        return "the board is still active";
    }
    uint32_t unmapped = 0;
    for (uint32_t w = 0; w < vorncan::PortSlots; ++w) {
        const PortState& p = v.after.ports[w];
        const PortState& was = v.before.ports[w];
        unmapped += was.mapped;
        if (w <= v.before.portCount && (p.mapped != 0 || p.ready != 0)) {
            return "a window still mapped or a port still ready";
        }
        if (p.rxIrq != was.rxIrq || p.cleared != was.cleared || p.bitTime != was.bitTime) {
            return "it changed a port's interrupt flag, ring or bit time";
        }
    }
    if (v.mappingsBefore - v.mappingsAfter != unmapped) {
        return "the mappings released are not the board's windows";
    }
    return Holds;
}

inline const char* InstallIrq(const CallView& v) {
    if (v.result == CAN_Success) {
        if (v.after.irqInstalled != 1 || v.after.irqAttached != 1) {
            return "installed without an attachment";
        }
        return v.attachmentsAfter != v.attachmentsBefore + (v.before.irqAttached != 0 ? 0 : 1)
                   ? "attached twice"
                   : Holds;
    }
    return v.after.irqInstalled != 0 ? "a failed install left irqInstalled set" : Holds;
}

inline const char* RemoveIrq(const CallView& v) {
    for (uint32_t w = 0; w < vorncan::PortSlots; ++w) {
        if (v.after.ports[w].rxIrq != v.before.ports[w].rxIrq) {
            return "it changed a port's receive interrupt flag";
        }
    }
    switch (v.result) {
        case CAN_Success:
            if (v.before.irqInstalled == 0) {
                return Unchanged(v);
            }
            return v.after.irqInstalled != 0 || v.after.irqAttached != 0 ? "still installed or attached"
                                                                         : Holds;
        case CAN_IrqAttachFailed:
            // The release refused: nothing else is done.
            return v.after.irqInstalled != 1 || v.before.irqAttached != 1 || v.after.irqAttached != 1 ||
                           v.accesses != 0
                       ? "a refused release changed the installation or touched the bridge"
                       : Holds;
        default:  // the bridge disable not confirmed, the routine already detached
            return v.after.irqInstalled != 1 || v.after.irqAttached != 0
                       ? "15 with the routine attached or irqInstalled cleared"
                       : Holds;
    }
}

inline const char* IrqStatus(const CallView& v) {
    return v.output[0] != v.before.irqInstalled ? "not the entry's irqInstalled" : Unchanged(v);
}

// ---- Port exports ----

inline bool FlagsKept(const CallView& v) {
    return v.PortAfter().ready == v.PortBefore().ready && v.PortAfter().rxIrq == v.PortBefore().rxIrq;
}

// Reset, initialisation and configuration start the port's ring and timestamps afresh.
inline bool Restarted(const CallView& v) {
    return v.ClearedRing() && (v.routineRan || v.PortAfter().lastStamp == 0);
}

inline const char* Reset(const CallView& v) {
    const PortState& p = v.PortAfter();
    if (p.ready != 0 || p.rxIrq != 0) {
        return "the port's flags were not cleared";
    }
    return p.bitTime != v.PortBefore().bitTime ? "it changed the bit time" : Holds;
}

inline const char* Init(const CallView& v) {
    const PortState& p = v.PortAfter();
    if (p.rxIrq != 0) {
        return "the receive interrupt flag not cleared";
    }
    return p.ready != (v.result == CAN_Success ? 1 : 0) ? "portReady does not follow the result" : Holds;
}

inline const char* Config(const CallView& v) {
    if (v.result == CAN_PortInitFailed) {
        return Holds;  // the general conditions hold the failed initialisation
    }
    if (v.PortAfter().ready != 1 || v.PortAfter().rxIrq != v.RxIrqAtStart()) {
        return "configuration changed portReady or rxIrqEnabled";
    }
    return Holds;
}

// The exports that never initialise a port keep its flags and its ring's count.
inline const char* PortStateKept(const CallView& v) {
    return !FlagsKept(v) || v.PortAfter().cleared != v.PortBefore().cleared ? "it changed the port's state"
                                                                            : Holds;
}

inline const char* SwitchRxIrq(const CallView& v, uint8_t wanted, uint16_t failed) {
    const uint8_t rxIrq = v.PortAfter().rxIrq;
    if (v.result == CAN_Success && rxIrq != wanted && rxIrq != v.RxIrqAtStart()) {
        return "the switch set rxIrqEnabled to neither its value nor the one it had";
    }
    if (v.result == failed && rxIrq != v.RxIrqAtStart()) {
        return "a failed switch changed rxIrqEnabled";
    }
    return Holds;
}

inline const char* EnableRxIrq(const CallView& v) {
    return SwitchRxIrq(v, 1, CAN_RxIrqOnFailed);
}

inline const char* DisableRxIrq(const CallView& v) {
    return SwitchRxIrq(v, 0, CAN_RxIrqOffFailed);
}

inline const char* RxIrqStatus(const CallView& v) {
    return v.result == CAN_Success && v.PortAfter().rxIrq != v.RxIrqAtStart() ? "it changed rxIrqEnabled"
                                                                              : Holds;
}

// Flags as an initialisation on the way leaves them; the ring only that clears.
inline bool OnlyInitialised(const CallView& v) {
    if (v.PortAfter().rxIrq != v.RxIrqAtStart()) {
        return false;
    }
    return v.PortBefore().ready == 0 ? v.ClearedRing() : v.PortAfter().cleared == v.PortBefore().cleared;
}

inline const char* Send(const CallView& v) {
    if (v.result == CAN_PortInitFailed) {
        return Holds;
    }
    if (!OnlyInitialised(v)) {
        return "a send changed the port's receive state";
    }
    return Holds;
}

inline const char* Receive(const CallView& v) {
    if (v.result == CAN_PortInitFailed) {
        return Holds;
    }
    const PortState& was = v.PortBefore();
    const PortState& now = v.PortAfter();
    if (now.ready != 1 || now.rxIrq != v.RxIrqAtStart()) {
        return "a receive changed portReady or rxIrqEnabled";
    }
    if (v.RingMode()) {
        // Out of the ring, without touching the controller.
        if (v.accesses != 0) {
            return "a receive in ring mode touched the controller";
        }
        if (now.cleared != was.cleared || now.dropped != was.dropped || now.lastStamp != was.lastStamp) {
            return "a receive in ring mode cleared, dropped or stamped";
        }
        if (v.result == CAN_RxEmpty) {
            return was.fill != 0 ? "18 with frames in the ring" : Holds;
        }
        if (now.fill + 1 != was.fill) {
            return "the ring count did not fall by one";
        }
        return v.bufferReleased ? "a receive in ring mode released the controller's buffer" : Holds;
    }
    // Polled: what the ring still held is discarded first, then the controller is read.
    if (!v.ClearedRing()) {
        return "a polled receive left frames in the ring uncounted";
    }
    if (v.result == CAN_RxEmpty) {
        return v.bufferReleased ? "18, yet the controller's buffer was released" : Holds;
    }
    if (!v.bufferReleased) {
        return "a polled receive did not release the controller's buffer";
    }
    return !v.routineRan && now.lastStamp != v.frame.stamp ? "lastStamp is not the delivered stamp" : Holds;
}

inline const char* RxMsgCount(const CallView& v) {
    if (v.result > vorncan::RingSize - 1) {
        return "more frames than a ring holds";
    }
    if (v.RingMode() && (v.accesses != 0 || v.result != v.PortBefore().fill)) {
        return "in ring mode, not the ring's count or the controller touched";
    }
    return Holds;
}

inline const char* ClearSoftBuffer(const CallView& v) {
    if (!FlagsKept(v) || !v.ClearedRing()) {
        return "the ring not emptied, or the port's flags changed";
    }
    return !v.routineRan && v.PortAfter().lastStamp != v.PortBefore().lastStamp ? "it changed lastStamp"
                                                                                : Holds;
}

}  // namespace post

// The codes of the port checks, which every port export that answers with a code gives.
#define VORNCAN_PORT_CHECKS CAN_Success, CAN_BoardStateWrong, CAN_BoardOutOfRange, CAN_PortOutOfRange

inline constexpr RowShape NoCheck{.frame = Frame::None, .reply = Reply::Value};
inline constexpr RowShape InfoRow{.frame = Frame::None, .reply = Reply::Code, .output = Output::Info};
inline constexpr RowShape BoardRow{.frame = Frame::Board, .reply = Reply::Code};
inline constexpr RowShape PortRow{.frame = Frame::Port, .reply = Reply::Code};
inline constexpr RowShape Restarting{.frame = Frame::Port, .reply = Reply::Code, .restarts = true};
inline constexpr RowShape Configuring{
    .frame = Frame::Port, .reply = Reply::Code, .initialises = true, .restarts = true};
inline constexpr RowShape PortRowInit{.frame = Frame::Port, .reply = Reply::Code, .initialises = true};
inline constexpr RowShape Receiving{
    .frame = Frame::Port, .reply = Reply::Code, .initialises = true, .output = Output::Frame};
inline constexpr RowShape PortSilent{.frame = Frame::Port, .reply = Reply::Silent};

inline constexpr ExportRow ExportRows[] = {
    Row("GetDllVersion", NoCheck, post::DllVersion),
    Row("TotalBoard", NoCheck, post::TotalBoard),
    Row("GetSystemFreq", NoCheck, post::SystemFreq),
    Row("GetBoardInf", InfoRow, post::BoardInf, CAN_Success),
    Row("GetCardPortNum", InfoRow, post::CardPortNum, CAN_Success),
    Row("ActiveBoard",
        {.frame = Frame::BoardNumber, .reply = Reply::Code, .wholeBoard = true, .restarts = true},
        post::ActiveBoard, CAN_Success, CAN_WindowMapFailed, CAN_BoardStateWrong, CAN_BoardOutOfRange),
    // Codes 0 and 1 here are the active flag.
    Row("BoardIsActive", {.frame = Frame::BoardNumber, .reply = Reply::Code}, post::BoardIsActive, 0, 1,
        CAN_BoardOutOfRange),
    Row("Exit", {.frame = Frame::None, .reply = Reply::None, .wholeBoard = true}, post::Exit),
    Row("CloseBoard", {.frame = Frame::BoardNumber, .reply = Reply::Code, .wholeBoard = true},
        post::CloseBoard, CAN_Success, CAN_WindowMapFailed, CAN_BoardOutOfRange),
    Row("Reset", Restarting, post::Reset, VORNCAN_PORT_CHECKS),
    Row("Init", Configuring, post::Init, VORNCAN_PORT_CHECKS, CAN_PortInitFailed),
    Row("ConfigWithoutStruct", Configuring, post::Config, VORNCAN_PORT_CHECKS, CAN_EnterResetFailed,
        CAN_PortInitFailed, CAN_PortSetupFailed, CAN_AcceptCodeFailed, CAN_AcceptMaskFailed,
        CAN_BitTimingFailed),
    Row("Config", Configuring, post::Config, VORNCAN_PORT_CHECKS, CAN_EnterResetFailed, CAN_PortInitFailed,
        CAN_PortSetupFailed, CAN_AcceptCodeFailed, CAN_AcceptMaskFailed, CAN_BitTimingFailed),
    Row("Status", {.frame = Frame::Port, .reply = Reply::Code, .output = Output::Byte}, post::PortStateKept,
        VORNCAN_PORT_CHECKS),
    Row("InputByte", PortSilent, post::PortStateKept),
    Row("OutputByte", PortSilent, post::PortStateKept),
    Row("ClearDataOverrun", PortRow, post::PortStateKept, VORNCAN_PORT_CHECKS, CAN_OverrunNotCleared),
    Row("SendWithoutStruct", PortRowInit, post::Send, VORNCAN_PORT_CHECKS, CAN_PortInitFailed,
        CAN_TxNotComplete),
    Row("SendMsg", PortRowInit, post::Send, VORNCAN_PORT_CHECKS, CAN_PortInitFailed, CAN_TxNotComplete),
    Row("ReceiveWithoutStruct", Receiving, post::Receive, VORNCAN_PORT_CHECKS, CAN_PortInitFailed,
        CAN_RxEmpty),
    Row("ReceiveMsg", Receiving, post::Receive, VORNCAN_PORT_CHECKS, CAN_PortInitFailed, CAN_RxEmpty),
    Row("RxMsgCount", {.frame = Frame::Port, .reply = Reply::Silent, .initialises = true}, post::RxMsgCount),
    Row("ClearSoftBuffer", PortRow, post::ClearSoftBuffer, VORNCAN_PORT_CHECKS, CAN_OverrunNotCleared),
    Row("InstallIrq", BoardRow, post::InstallIrq, CAN_Success, CAN_BoardStateWrong, CAN_BoardOutOfRange,
        CAN_IrqAttachFailed),
    Row("RemoveIrq", BoardRow, post::RemoveIrq, CAN_Success, CAN_BoardStateWrong, CAN_BoardOutOfRange,
        CAN_IrqAttachFailed, CAN_IrqDetachFailed),
    Row("IrqStatus", {.frame = Frame::Board, .reply = Reply::Code, .output = Output::Flag}, post::IrqStatus,
        CAN_Success, CAN_BoardStateWrong, CAN_BoardOutOfRange),
    Row("EnableRxIrq", PortRowInit, post::EnableRxIrq, VORNCAN_PORT_CHECKS, CAN_PortInitFailed,
        CAN_RxIrqOnFailed),
    Row("DisableRxIrq", PortRowInit, post::DisableRxIrq, VORNCAN_PORT_CHECKS, CAN_PortInitFailed,
        CAN_RxIrqOffFailed),
    Row("RxIrqStatus",
        {.frame = Frame::Port, .reply = Reply::Code, .initialises = true, .output = Output::Flag},
        post::RxIrqStatus, VORNCAN_PORT_CHECKS, CAN_PortInitFailed),
};

#undef VORNCAN_PORT_CHECKS

// The row of the export `name`; a name no row has is a fault of the test itself.
inline const ExportRow& RowOf(std::string_view name) {
    for (const ExportRow& row : ExportRows) {
        if (row.name == name) {
            return row;
        }
    }
    std::abort();
}

// The code the row's call frame gives for these arguments on the table as it stands
// (CAN_Success when every check passes). The initialisation on the way is not a check
// of the table: its 7 is the call's own result.
inline uint16_t RefusalOf(const ExportRow& row, const TableState& table, uint32_t boardArg,
                          uint32_t portArg) {
    if (row.frame == Frame::None) {
        return CAN_Success;
    }
    const auto board = static_cast<uint8_t>(boardArg);
    const auto port = static_cast<uint8_t>(portArg);
    if (board >= table.boardCount) {
        return CAN_BoardOutOfRange;
    }
    const BoardState& b = table.boards[board];
    if (row.frame == Frame::BoardNumber) {
        return CAN_Success;
    }
    if (b.active == 0 || b.windowsLive == 0) {
        return CAN_BoardStateWrong;
    }
    if (row.frame == Frame::Port && (port == 0 || port > b.portCount)) {
        return CAN_PortOutOfRange;
    }
    return CAN_Success;
}

// The view of a call about to be made: its arguments, the addressed entry as the
// table stands, and the code the row's checks give. The caller adds what the call did.
inline CallView StartView(const ExportRow& row, const TableState& table, uint32_t boardArg,
                          uint32_t portArg) {
    CallView v;
    v.boardArg = boardArg;
    v.board = static_cast<uint8_t>(boardArg);
    v.port = row.frame == Frame::Port ? static_cast<uint8_t>(portArg) : 0;
    v.boardCount = table.boardCount;
    v.refusal = RefusalOf(row, table, boardArg, portArg);
    if (v.board < vorncan::MaxBoards) {
        v.entry = &vorncan::boardTable.entries[v.board];
        v.before = table.boards[v.board];
    }
    return v;
}

// What must hold after any call of the row's export, whatever it returned, then the
// row's own post-condition: null when all hold, else the one that broke.
inline const char* BrokenCondition(const ExportRow& row, const CallView& v) {
    if (row.reply == Reply::Code && !row.Allows(v.result)) {
        return "a code its row does not list";
    }
    if (v.wroteOutside) {
        return "bytes written outside the outputs' fields";
    }
    if (v.refusal != CAN_Success) {
        if (v.result != (row.reply == Reply::Code ? v.refusal : 0U)) {
            return "not the code of the check that failed";
        }
        if (v.outputWritten || v.accesses != 0 || !(v.after == v.before) ||
            v.mappingsAfter != v.mappingsBefore || v.attachmentsAfter != v.attachmentsBefore) {
            return "a refused call wrote an output, touched the board or changed the table";
        }
        return post::Holds;
    }
    if (row.frame == Frame::Port && row.reply == Reply::Code &&
        (v.result == CAN_BoardOutOfRange || v.result == CAN_BoardStateWrong ||
         v.result == CAN_PortOutOfRange)) {
        return "a check code although the checks passed";
    }
    if (row.initialises && row.reply == Reply::Code) {
        if (v.result == CAN_PortInitFailed) {
            // CAN_Init initialises whatever the port's state; the others only a port not ready.
            if (v.PortBefore().ready != 0 && row.name != "Init") {
                return "7 for a port that needed no initialisation";
            }
            if (v.PortAfter().ready != 0 || v.PortAfter().rxIrq != 0 || !post::Restarted(v)) {
                return "a failed initialisation on the way left the port ready or its ring filled";
            }
        } else if (v.PortAfter().ready != 1) {
            return "the port is not ready";
        }
    }
    if (row.restarts && !row.wholeBoard && !post::Restarted(v)) {
        return "the port's ring or lastStamp not cleared";
    }
    const bool success = v.result == CAN_Success;
    switch (row.output) {
        case Output::None:
        case Output::Info:
            break;
        case Output::Byte:
            if (v.outputWritten && !success) {
                return "the output written on failure";
            }
            break;
        case Output::Flag:
            if (success ? !v.outputWritten || v.output[0] > 1 : v.outputWritten) {
                return "the flag not 0 or 1 on success, or written on failure";
            }
            break;
        case Output::Frame:
            if (!success) {
                if (v.outputWritten) {
                    return "a frame written on failure";
                }
            } else if (!v.outputWritten || v.frame.extended > 1 || v.frame.rtr > 1 || v.frame.length > 8 ||
                       v.frame.id > (v.frame.extended != 0 ? 0x1FFFFFFFU : 0x7FFU)) {
                return "no frame written, or one with fields out of range";
            }
            break;
    }
    // Everything of the board the call does not work on keeps what clients set.
    if (v.entry != nullptr && !row.wholeBoard) {
        if (!post::SameBoardFields(v.before, v.after) && row.frame == Frame::Port) {
            return "a port export changed the board's fields";
        }
        for (uint32_t w = 0; w < vorncan::PortSlots; ++w) {
            if (w != v.port && !v.before.ports[w].SameClientFields(v.after.ports[w])) {
                return "it changed another port's state";
            }
        }
    }
    return row.post(v);
}

}  // namespace vorntest
