// Board activation and close: mapping and unmapping the register windows.
#include "driver/board_table.h"
#include "driver/rx_ring.h"
#include "driver/window_gate.h"
#include "platform/board_regs.h"
#include "platform/regio.h"

namespace vorncan {

int32_t MapBoardWindow(uint32_t board, uint32_t window, uint32_t busAddress, uint32_t length) {
    BoardEntry& entry = boardTable.entries[static_cast<uint8_t>(board)];
    const uint8_t index = static_cast<uint8_t>(window);
    uint32_t addressSpace = RtMemorySpace;
    uint64_t translated = 0;
    if (RtTranslateBusAddress(RtPciBus, 0, busAddress, &addressSpace, &translated) == 0) {
        return -1;
    }
    // Every register access addresses its window as memory, and the close unmaps every
    // window. A window that the platform places in I/O space is neither: keeping its
    // port number as a base would make each register access a load or store at that
    // number as a memory address, and the close would unmap memory that was never
    // mapped. So the activation refuses it with 1, as a window that fails to map, where
    // storing the number and answering 0 would report a board whose registers cannot be
    // reached as ready for use.
    if (addressSpace != RtMemorySpace) {
        return -1;
    }
    void* base = RtMapMemory(translated, length, RtMmNonCached);
    if (base == nullptr) {
        return -1;
    }
    StoreRelease(entry.regionBase[index], static_cast<uint8_t*>(base));
    StoreShared(entry.windowMapped[index], uint8_t{1});
    return 0;
}

void ClearPortState(BoardEntry& entry, uint32_t port, bool clearFlags) {
    if (clearFlags) {
        StoreShared(entry.rxIrqEnabled[port], uint8_t{0});
        StoreShared(entry.portReady[port], uint8_t{0});
    }
    ClearRing(entry, port);
    StoreShared(entry.lastStamp[port], uint64_t{0});
}

}  // namespace vorncan

using namespace vorncan;

extern "C" uint16_t VORNCAN_CALL CAN_ActiveBoard(uint32_t board) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, 0, CheckBoard, frame); code != CAN_Success) {
        return code;
    }
    BoardEntry& entry = *frame.entry;
    if (LoadAcquire(entry.active) == 1) {
        return CAN_BoardStateWrong;
    }
    for (uint32_t i = 0; i <= entry.portCount; ++i) {
        if (MapBoardWindow(frame.board, i, entry.regionBusAddr[i], entry.regionLength[i]) != 0) {
            return CAN_WindowMapFailed;
        }
        ClearPortState(entry, i, true);
    }
    StoreShared(entry.boardNo, static_cast<uint16_t>(frame.board));
    OpenGate(entry);  // publishes the window bases stored above
    StoreRelease(entry.active, uint16_t{1});
    return CAN_Success;
}

extern "C" uint16_t VORNCAN_CALL CAN_BoardIsActive(uint32_t board) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, 0, CheckBoard, frame); code != CAN_Success) {
        return code;
    }
    return LoadAcquire(frame.entry->active);
}

extern "C" void VORNCAN_CALL CAN_Exit(uint32_t board) {
    // No checks; a number beyond the table has no entry, so nothing is written.
    if (BoardEntry* entry = EntryOrNull(board); entry != nullptr) {
        StoreShared(entry->active, uint16_t{0});
    }
}

extern "C" uint16_t VORNCAN_CALL CAN_CloseBoard(uint32_t board) {
    CallFrame frame{};
    if (const uint16_t code = EnterCallFrame(board, 0, CheckBoard, frame); code != CAN_Success) {
        return code;
    }
    BoardEntry& entry = *frame.entry;
    if (LoadAcquire(entry.active) == 0) {
        return CAN_Success;
    }
    static_cast<void>(CAN_RemoveIrq(frame.board));

    // From here on no routine call may reach the windows: a routine still attached
    // (its release refused) finds the board closed, and a call in progress is let
    // finish before the first window goes. One that does not finish in time leaves
    // every window mapped and the controllers untouched: the close reports a window it
    // could not unmap and, when nothing had been unmapped before, the board stays in
    // service as it was.
    const bool wasOpen = ShutGate(entry);
    if (!WaitRoutineIdle(entry)) {
        if (wasOpen) {
            OpenGate(entry);
        }
        return CAN_WindowMapFailed;
    }

    // A close that stopped part-way before is finished here: windows already
    // unmapped are skipped, and the reset needs window 1.
    if (LoadShared(entry.windowMapped[1]) != 0) {
        WriteReg8(WindowBase(entry, reg::PortResetWindow), reg::PORTRST, reg::PORTRST_ALL);
    }
    bool unmappedAny = false;
    for (uint32_t i = 0; i <= entry.portCount; ++i) {
        if (LoadShared(entry.windowMapped[i]) == 0) {
            StoreShared(entry.portReady[i], uint8_t{0});
            continue;
        }
        if (RtUnmapMemory(WindowBase(entry, i)) == 0) {
            // With every window still mapped the board stays active and reachable, but
            // the port reset above has put every controller into reset mode: each port
            // needs CAN_Init and its configuration again before it is on the bus.
            if (wasOpen && !unmappedAny) {
                OpenGate(entry);
            }
            return CAN_WindowMapFailed;
        }
        unmappedAny = true;
        StoreShared(entry.windowMapped[i], uint8_t{0});
        StoreShared(entry.portReady[i], uint8_t{0});
    }
    StoreShared(entry.boardNo, NoBoard);
    StoreShared(entry.active, uint16_t{0});
    return CAN_Success;
}
