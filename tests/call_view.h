// What one export call did, as the export rows' post-conditions read it: the
// addressed board's software state just before and just after the call, the result,
// what was handed back, and what the call did on the machine (register accesses, the
// routine running inline, mappings and attachments). Both the call-frame test and the
// fuzzer fill it from their own machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/board_table.h"
#include "driver/rx_ring.h"

namespace vorntest {

// The per-port fields of an entry that the exports and the routine change.
struct PortState {
    uint8_t ready = 0;
    uint8_t rxIrq = 0;
    uint8_t mapped = 0;
    uint16_t fill = 0;
    uint32_t dropped = 0;
    uint32_t cleared = 0;
    uint32_t bitTime = 0;
    uint64_t lastStamp = 0;

    // The fields only client calls write: the routine changes fill, dropped and
    // lastStamp, never these.
    bool SameClientFields(const PortState& other) const {
        return ready == other.ready && rxIrq == other.rxIrq && mapped == other.mapped &&
               cleared == other.cleared && bitTime == other.bitTime;
    }
    bool operator==(const PortState&) const = default;
};

struct BoardState {
    uint16_t active = 0;
    uint16_t boardNo = 0;
    uint16_t portCount = 0;
    uint8_t irqInstalled = 0;
    uint8_t irqAttached = 0;
    uint8_t windowsLive = 0;
    PortState ports[vorncan::PortSlots];  // [0]: the bridge window

    bool SameClientFields(const BoardState& other) const {
        if (active != other.active || boardNo != other.boardNo || portCount != other.portCount ||
            irqInstalled != other.irqInstalled || irqAttached != other.irqAttached ||
            windowsLive != other.windowsLive) {
            return false;
        }
        for (uint32_t p = 0; p < vorncan::PortSlots; ++p) {
            if (!ports[p].SameClientFields(other.ports[p])) {
                return false;
            }
        }
        return true;
    }
    bool operator==(const BoardState&) const = default;
};

inline BoardState CaptureBoard(vorncan::BoardEntry& e) {
    BoardState s;
    s.active = e.active;
    s.boardNo = e.boardNo;
    s.portCount = e.portCount;
    s.irqInstalled = e.irqInstalled;
    s.irqAttached = e.irqAttached;
    s.windowsLive = e.windowsLive;
    for (uint32_t p = 0; p < vorncan::PortSlots; ++p) {
        PortState& port = s.ports[p];
        port.ready = e.portReady[p];
        port.rxIrq = e.rxIrqEnabled[p];
        port.mapped = e.windowMapped[p];
        port.fill = vorncan::RingCount(e, p);
        port.dropped = e.ringDropped[p];
        port.cleared = e.ringCleared[p];
        port.bitTime = e.bitTime[p];
        port.lastStamp = e.lastStamp[p];
    }
    return s;
}

// Every entry of the table.
struct TableState {
    uint8_t boardCount = 0;
    BoardState boards[vorncan::MaxBoards];
};

inline TableState CaptureTable() {
    TableState t;
    t.boardCount = vorncan::boardTable.boardCount;
    for (uint8_t b = 0; b < vorncan::MaxBoards; ++b) {
        t.boards[b] = CaptureBoard(vorncan::boardTable.entries[b]);
    }
    return t;
}

// A frame a receive handed back.
struct FrameOut {
    uint8_t extended = 0;
    uint32_t id = 0;
    uint8_t rtr = 0;
    uint8_t length = 0;
    uint64_t stamp = 0;
};

struct CallView {
    uint64_t result = 0;    // the code, or the value of an export that returns one
    uint16_t refusal = 0;   // the code the call frame's checks give (CAN_Success: they pass)
    uint32_t boardArg = 0;  // as passed
    uint8_t board = 0;      // the low 8 bits: what the driver addresses
    uint8_t port = 0;       // 0 for a board export
    uint8_t boardCount = 0;
    const vorncan::BoardEntry* entry = nullptr;  // the addressed entry, null beyond the table
    BoardState before;                           // of the addressed entry (all zero beyond the table)
    BoardState after;
    size_t accesses = 0;          // register accesses the call made
    bool routineRan = false;      // the interrupt routine ran inline during the call
    bool bufferReleased = false;  // the call itself released a controller's receive buffer
    uint32_t mappingsBefore = 0;
    uint32_t mappingsAfter = 0;
    uint32_t attachmentsBefore = 0;
    uint32_t attachmentsAfter = 0;
    bool outputWritten = false;  // an output field was written (a frame's, for a receive)
    bool wroteOutside = false;   // a byte no output field holds was written
    uint32_t output[6] = {};     // the numeric outputs as handed back, in argument order
    FrameOut frame;              // what a receive handed back

    // The addressed port's state (the bridge window's for a board export).
    const PortState& PortBefore() const { return before.ports[port < vorncan::PortSlots ? port : 0]; }
    const PortState& PortAfter() const { return after.ports[port < vorncan::PortSlots ? port : 0]; }
    // The receive interrupt flag the call's own work starts from: an initialisation on
    // the way clears it.
    uint8_t RxIrqAtStart() const { return PortBefore().ready != 0 ? PortBefore().rxIrq : 0; }
    // Receives take frames from the ring: the routine installed and the port's receive
    // interrupt switched on by the library, on a port that needs no initialisation.
    bool RingMode() const {
        return before.irqInstalled != 0 && PortBefore().ready != 0 && PortBefore().rxIrq != 0;
    }
    // Frames the call's own clear of the port's ring takes out, when the routine did not
    // move the ring meanwhile.
    bool ClearedRing() const {
        return routineRan ||
               (PortAfter().cleared == PortBefore().cleared + PortBefore().fill && PortAfter().fill == 0);
    }
};

}  // namespace vorntest
