// The board table and the call frame that every export passes.
#include "driver/board_table.h"
#include "driver/window_gate.h"

namespace vorncan {

BoardTable boardTable;

BoardEntry* EntryOrNull(uint32_t boardArg) {
    const uint8_t board = static_cast<uint8_t>(boardArg);
    return board < MaxBoards ? &boardTable.entries[board] : nullptr;
}

uint16_t EnterCallFrame(uint32_t boardArg, uint32_t portArg, uint8_t checks, CallFrame& frame) {
    const uint8_t board = static_cast<uint8_t>(boardArg);
    const uint8_t port = static_cast<uint8_t>(portArg);

    // The board check compares as signed numbers, so with no board at all every
    // number fails; boardCount never exceeds MaxBoards, so a passing number is
    // always inside the table.
    if ((checks & CheckBoard) != 0 &&
        static_cast<int32_t>(board) > static_cast<int32_t>(boardTable.boardCount) - 1) {
        return CAN_BoardOutOfRange;
    }
    BoardEntry& entry = boardTable.entries[board];
    // A board whose close stopped part-way is still marked active but has windows
    // that are no longer mapped: nothing may reach them, so it counts as not active.
    if ((checks & CheckActive) != 0 && (LoadAcquire(entry.active) == 0 || !GateOpen(entry))) {
        return CAN_BoardStateWrong;
    }
    if ((checks & CheckPort) != 0 && (port == 0 || port > entry.portCount)) {
        return CAN_PortOutOfRange;
    }
    if ((checks & CheckAutoInit) != 0 && LoadShared(entry.portReady[port]) == 0 &&
        CAN_Init(board, port) != CAN_Success) {
        return CAN_PortInitFailed;
    }
    frame = CallFrame{&entry, board, port};
    return CAN_Success;
}

}  // namespace vorncan
