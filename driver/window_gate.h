// The gate between a board's register windows and the code that reaches them.
//
// windowsLive is open (1) while every window of the active board is mapped. The
// exports check it in the call frame; the interrupt routine checks it on entry and
// counts itself in isrBusy while it runs, so a close can shut the gate and then wait
// for a routine call already inside before it unmaps anything. What each store
// publishes:
//  - OpenGate (release), after activation stored every window base (release too):
//    whoever finds the gate open with an acquire load (the call frame, a routine
//    call) also finds those bases, never the ones of an earlier activation.
//  - ShutGate (sequentially consistent) against the routine's increment of isrBusy
//    and its load of the gate (both sequentially consistent): either the routine
//    sees the gate shut and touches nothing, or the close sees it busy and waits.
//  - LeaveRoutine (release): everything a routine call did through the windows
//    happens before a close that then finds isrBusy 0 goes on to unmap them.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/board_table.h"
#include "platform/rtx.h"

namespace vorncan {

// How long a close or removal waits for a routine call in progress to end, in
// 100 ns units of the platform clock: 1 ms, many routine calls. It never sleeps.
inline constexpr uint64_t RoutineWaitLimit = 10'000;

// Opens the gate of a board whose windows are all mapped (activation, or a close
// that gave up with every window still mapped).
inline void OpenGate(BoardEntry& entry) {
    StoreRelease(entry.windowsLive, uint8_t{1});
}

// Shuts the gate; returns whether it was open.
inline bool ShutGate(BoardEntry& entry) {
    return std::atomic_ref<uint8_t>(entry.windowsLive).exchange(0, std::memory_order_seq_cst) != 0;
}

// The call frame's test: every window of the board is mapped.
inline bool GateOpen(BoardEntry& entry) {
    return LoadAcquire(entry.windowsLive) != 0;
}

// Enters a routine call: true when the gate is open and the windows may be used
// until LeaveRoutine; false when it is shut, and then the call has already left.
inline bool EnterRoutine(BoardEntry& entry) {
    std::atomic_ref<uint32_t> busy(entry.isrBusy);
    busy.fetch_add(1, std::memory_order_seq_cst);
    if (std::atomic_ref<uint8_t>(entry.windowsLive).load(std::memory_order_seq_cst) == 0) {
        busy.fetch_sub(1, std::memory_order_release);
        return false;
    }
    return true;
}

inline void LeaveRoutine(BoardEntry& entry) {
    std::atomic_ref<uint32_t>(entry.isrBusy).fetch_sub(1, std::memory_order_release);
}

// Waits, without sleeping and for at most RoutineWaitLimit, until no routine call of
// the board is inside. False when one still is.
inline bool WaitRoutineIdle(BoardEntry& entry) {
    uint64_t start = 0;
    RtGetClockTime(RtClockFastest, &start);
    for (;;) {
        if (std::atomic_ref<uint32_t>(entry.isrBusy).load(std::memory_order_seq_cst) == 0) {
            return true;
        }
        uint64_t now = 0;
        RtGetClockTime(RtClockFastest, &now);
        if (now - start >= RoutineWaitLimit) {
            return false;
        }
    }
}

}  // namespace vorncan
