// The operations measured over the free window, shared by the timing benchmark and the
// instruction-count program so that both measure the same code. Each has a set-up, run
// once, and a step, run in the measured loop. The steps are inline, so the loop around
// a step adds no call of its own: the floor's copy is as cheap as it can be, and the
// driver's operations cost their own calls and nothing more.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "bench/free_window/free_window.h"
#include "driver/board_table.h"
#include "driver/frame_coding.h"
#include "driver/rx_ring.h"
#include "vorncan/vorncan.h"

namespace freewin::ops {

inline constexpr uint64_t FrameSpacing = 1300;  // 130 us between clock reads: the clock path of the rule
inline constexpr uint32_t RefillEvery = vorncan::RingSize - 2;
inline constexpr uint8_t Data[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Makes the compiler store a value to memory as if something read it there, without
// making it forget any other value it holds in a register (no memory clobber), so the
// loop around a step costs nothing beyond the step.
template <typename T>
inline void Keep(T& value) {
    asm volatile("" : "+m"(value));
}

inline vorncan::BoardEntry& Board0() {
    return vorncan::boardTable.entries[0];
}

inline CanPacket out{};
inline uint16_t at = 0;
inline uint64_t word = 0;
inline uint32_t isrPorts = 1;
inline uint32_t isrCalls = 0;
inline uint32_t id = 0;

// ---- The floor and a reference --------------------------------------------------------

inline void SetUpCopy() {
    SetUpBoards(1, 1);
    at = 0;
}
inline void SlotCopy() {
    std::memcpy(&out, &Board0().rxRing[1][at], sizeof out);
    Keep(out);
    at = vorncan::RingNext(at);
}
// The literal floor: one 32-byte copy from a fixed place, no index to advance.
inline void LiteralCopy() {
    std::memcpy(&out, &Board0().rxRing[1][0], sizeof out);
    Keep(out);
}
inline void SlotCopyCas() {
    std::memcpy(&out, &Board0().rxRing[1][at], sizeof out);
    Keep(out);
    uint64_t seen = word;
    std::atomic_ref<uint64_t>(word).compare_exchange_strong(seen, seen + 1, std::memory_order_acq_rel);
    at = vorncan::RingNext(at);
}

// ---- The receive side -------------------------------------------------------------------

inline void SetUpFullRing() {
    SetUpBoards(1, 1);
    FillRing(0, 1);
}
inline void Pop() {
    if (!vorncan::PopRxFrame(Board0(), 1, out)) {
        FillRing(0, 1);
    }
    Keep(out);
}
inline void ReceiveMsg() {
    if (CAN_ReceiveMsg(0, 1, &out) != CAN_Success) {
        FillRing(0, 1);
    }
    Keep(out);
}

// One call of the routine with a frame waiting on each port; the ring is emptied before
// it fills, so every push is an ordinary one.
inline void SetUpIsr(uint32_t ports, bool extended, bool rtr, uint8_t length) {
    SetUpBoards(1, ports);
    SetClockStep(FrameSpacing);
    for (uint32_t p = 1; p <= ports; ++p) {
        PutFrame(0, p, extended, rtr, length);
    }
    isrPorts = ports;
    isrCalls = 0;
}
inline void SetUpIsrStd0() {
    SetUpIsr(1, false, false, 0);
}
inline void SetUpIsrStd8() {
    SetUpIsr(1, false, false, 8);
}
inline void SetUpIsrExt0() {
    SetUpIsr(1, true, false, 0);
}
inline void SetUpIsrExt8() {
    SetUpIsr(1, true, false, 8);
}
inline void SetUpIsrRemote() {
    SetUpIsr(1, false, true, 4);
}
inline void SetUpIsrFourPorts() {
    SetUpIsr(4, false, false, 8);
}
inline void Isr() {
    vorncan::BoardIsr(&Board0().boardNo);
    if (++isrCalls == RefillEvery) {
        isrCalls = 0;
        for (uint32_t p = 1; p <= isrPorts; ++p) {
            EmptyRing(0, p);
        }
    }
}

// ---- The codings and the timestamp rule ---------------------------------------------------

inline void SetUpEncode() {
    SetUpBoards(1, 1);
    id = 0x123;
}
// The image is kept by its count and last byte, as the send's block copy reads them;
// keeping the whole record would measure the stores and reloads of the harness.
inline void Encode(uint8_t extended) {
    Keep(id);
    const vorncan::TxImage image = vorncan::EncodeTxFrame(extended, id, 0, 8, Data);
    uint8_t last = image.bytes[image.count - 1];
    Keep(last);
}
inline void EncodeStd8() {
    Encode(0);
}
inline void EncodeExt8() {
    Encode(1);
}

inline void SetUpDecodeStd8() {
    SetUpBoards(1, 1);
    PutFrame(0, 1, false, false, 8);
}
inline void SetUpDecodeExt8() {
    SetUpBoards(1, 1);
    PutFrame(0, 1, true, false, 8);
}
inline void Decode() {
    CanPacket& slot = Board0().rxRing[1][0];
    vorncan::DecodeRxFrame(Window(0, 1),
                           vorncan::RxTarget{&slot.extended, &slot.id, &slot.rtr, &slot.length, slot.data});
    Keep(slot);
}

inline void SetUpStampClock() {
    SetUpBoards(1, 1);
    SetClockStep(FrameSpacing);
}
inline void SetUpStampBurst() {
    SetUpBoards(1, 1);
    SetClockStep(1);
}
inline void Stamp() {
    uint64_t stamp = vorncan::StampRxFrame(0, 1, 0, 8);
    Keep(stamp);
}

}  // namespace freewin::ops

// Every operation: name, set-up, step, frames one step moves. The floor comes first.
#define FREEWIN_OPS(X)                                  \
    X(Copy32, SetUpCopy, LiteralCopy, 1)                \
    X(SlotCopy32, SetUpCopy, SlotCopy, 1)               \
    X(SlotCopy32PlusCas, SetUpCopy, SlotCopyCas, 1)     \
    X(RingPop, SetUpFullRing, Pop, 1)                   \
    X(ReceiveMsgFromRing, SetUpFullRing, ReceiveMsg, 1) \
    X(IsrStd0, SetUpIsrStd0, Isr, 1)                    \
    X(IsrStd8, SetUpIsrStd8, Isr, 1)                    \
    X(IsrExt0, SetUpIsrExt0, Isr, 1)                    \
    X(IsrExt8, SetUpIsrExt8, Isr, 1)                    \
    X(IsrRemote, SetUpIsrRemote, Isr, 1)                \
    X(IsrFourPortsStd8, SetUpIsrFourPorts, Isr, 4)      \
    X(EncodeStd8, SetUpEncode, EncodeStd8, 1)           \
    X(EncodeExt8, SetUpEncode, EncodeExt8, 1)           \
    X(DecodeStd8, SetUpDecodeStd8, Decode, 1)           \
    X(DecodeExt8, SetUpDecodeExt8, Decode, 1)           \
    X(StampClockPath, SetUpStampClock, Stamp, 1)        \
    X(StampBurstPath, SetUpStampBurst, Stamp, 1)
