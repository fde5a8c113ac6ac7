// One row per export that names a board: the checks its call frame makes, whether it
// answers a failed check with the check's code, whether it brings a port that is not
// ready up on the way, and every code it may return. The call-frame test holds the
// rows to what the driver does; the fuzzer refuses any code a row does not list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorncan/vorncan.h"

namespace vorntest {

enum class Frame : uint8_t {
    Board,  // board recorded (3), board active (2)
    Port,   // those, then the port (4)
};

enum class Reply : uint8_t {
    Code,    // a failed check returns its code
    Silent,  // a failed check returns 0 or does nothing
};

struct ExportRow {
    std::string_view name;  // the export without its CAN_ prefix
    Frame frame;
    Reply reply;
    bool initialises;  // leaves a port that was not ready ready (a failure on the way gives 7)
    std::array<uint16_t, 12> codes;
    size_t codeCount;

    constexpr bool Allows(uint32_t code) const {
        for (size_t n = 0; n < codeCount; ++n) {
            if (codes[n] == code) {
                return true;
            }
        }
        return false;
    }
};

template <typename... Codes>
constexpr ExportRow Row(std::string_view name, Frame frame, Reply reply, bool initialises, Codes... codes) {
    static_assert(sizeof...(codes) <= 12);
    return ExportRow{name, frame, reply, initialises, {static_cast<uint16_t>(codes)...}, sizeof...(codes)};
}

// The codes of the port checks, which every port export that answers with a code gives.
#define VORNCAN_PORT_CHECKS CAN_Success, CAN_BoardStateWrong, CAN_BoardOutOfRange, CAN_PortOutOfRange

inline constexpr ExportRow ExportRows[] = {
    Row("ActiveBoard", Frame::Board, Reply::Code, false, CAN_Success, CAN_WindowMapFailed,
        CAN_BoardStateWrong, CAN_BoardOutOfRange),
    Row("CloseBoard", Frame::Board, Reply::Code, false, CAN_Success, CAN_WindowMapFailed,
        CAN_BoardOutOfRange),
    Row("GetBoardInf", Frame::Board, Reply::Code, false, CAN_Success),
    Row("GetCardPortNum", Frame::Board, Reply::Code, false, CAN_Success),
    Row("InstallIrq", Frame::Board, Reply::Code, false, CAN_Success, CAN_BoardStateWrong, CAN_BoardOutOfRange,
        CAN_IrqAttachFailed),
    Row("RemoveIrq", Frame::Board, Reply::Code, false, CAN_Success, CAN_BoardStateWrong, CAN_BoardOutOfRange,
        CAN_IrqAttachFailed, CAN_IrqDetachFailed),
    Row("IrqStatus", Frame::Board, Reply::Code, false, CAN_Success, CAN_BoardStateWrong, CAN_BoardOutOfRange),
    Row("Reset", Frame::Port, Reply::Code, false, VORNCAN_PORT_CHECKS),
    Row("Init", Frame::Port, Reply::Code, true, VORNCAN_PORT_CHECKS, CAN_PortInitFailed),
    Row("ConfigWithoutStruct", Frame::Port, Reply::Code, true, VORNCAN_PORT_CHECKS, CAN_EnterResetFailed,
        CAN_PortInitFailed, CAN_PortSetupFailed, CAN_AcceptCodeFailed, CAN_AcceptMaskFailed,
        CAN_BitTimingFailed),
    Row("Config", Frame::Port, Reply::Code, true, VORNCAN_PORT_CHECKS, CAN_EnterResetFailed,
        CAN_PortInitFailed, CAN_PortSetupFailed, CAN_AcceptCodeFailed, CAN_AcceptMaskFailed,
        CAN_BitTimingFailed),
    Row("Status", Frame::Port, Reply::Code, false, VORNCAN_PORT_CHECKS),
    Row("InputByte", Frame::Port, Reply::Silent, false),
    Row("OutputByte", Frame::Port, Reply::Silent, false),
    Row("ClearDataOverrun", Frame::Port, Reply::Code, false, VORNCAN_PORT_CHECKS, CAN_OverrunNotCleared),
    Row("EnableRxIrq", Frame::Port, Reply::Code, true, VORNCAN_PORT_CHECKS, CAN_PortInitFailed,
        CAN_RxIrqOnFailed),
    Row("DisableRxIrq", Frame::Port, Reply::Code, true, VORNCAN_PORT_CHECKS, CAN_PortInitFailed,
        CAN_RxIrqOffFailed),
    Row("RxIrqStatus", Frame::Port, Reply::Code, true, VORNCAN_PORT_CHECKS, CAN_PortInitFailed),
    Row("SendWithoutStruct", Frame::Port, Reply::Code, true, VORNCAN_PORT_CHECKS, CAN_PortInitFailed,
        CAN_TxNotComplete),
    Row("SendMsg", Frame::Port, Reply::Code, true, VORNCAN_PORT_CHECKS, CAN_PortInitFailed,
        CAN_TxNotComplete),
    Row("ReceiveWithoutStruct", Frame::Port, Reply::Code, true, VORNCAN_PORT_CHECKS, CAN_PortInitFailed,
        CAN_RxEmpty),
    Row("ReceiveMsg", Frame::Port, Reply::Code, true, VORNCAN_PORT_CHECKS, CAN_PortInitFailed, CAN_RxEmpty),
    Row("RxMsgCount", Frame::Port, Reply::Silent, true),
    Row("ClearSoftBuffer", Frame::Port, Reply::Code, false, VORNCAN_PORT_CHECKS, CAN_OverrunNotCleared),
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

}  // namespace vorntest
