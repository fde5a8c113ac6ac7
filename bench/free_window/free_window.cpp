#include "bench/free_window/free_window.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/board_regs.h"
#include "platform/rtx.h"

namespace freewin {
namespace {

namespace reg = vorncan::reg;

constexpr uint32_t WindowBytes = 512;  // the largest window, port 1's
constexpr uint32_t OneMbitBitTime = 100;

struct alignas(64) BoardMemory {
    uint8_t windows[vorncan::PortSlots][WindowBytes];
};

BoardMemory memory[vorncan::MaxBoards];
uint64_t clockNow = 0;
uint64_t clockStep = 0;
uint64_t clockReads = 0;

}  // namespace

void SetUpBoards(uint32_t boards, uint32_t ports) {
    std::memset(&vorncan::boardTable, 0, sizeof vorncan::boardTable);
    std::memset(memory, 0, sizeof memory);
    vorncan::boardTable.boardCount = static_cast<uint8_t>(boards);
    for (uint32_t b = 0; b < boards; ++b) {
        vorncan::BoardEntry& entry = vorncan::boardTable.entries[b];
        entry.active = 1;
        entry.boardNo = static_cast<uint16_t>(b);
        entry.portCount = static_cast<uint16_t>(ports);
        for (uint32_t w = 0; w <= ports; ++w) {
            entry.regionBase[w] = memory[b].windows[w];
            entry.regionLength[w] = WindowBytes;
            entry.windowMapped[w] = 1;
        }
        entry.windowsLive = 1;
        entry.irqInstalled = 1;
        entry.irqAttached = 1;
        for (uint32_t p = 1; p <= ports; ++p) {
            entry.portReady[p] = 1;
            entry.rxIrqEnabled[p] = 1;
            entry.bitTime[p] = OneMbitBitTime;
            memory[b].windows[p][reg::IER] = reg::IER_RIE;
        }
    }
}

void PutFrame(uint32_t board, uint32_t port, bool extended, bool rtr, uint8_t length) {
    uint8_t* w = memory[board].windows[port];
    w[reg::FRAME_INFO] =
        static_cast<uint8_t>((extended ? reg::FRAME_INFO_FF : 0) | (rtr ? reg::FRAME_INFO_RTR : 0) |
                             (length & reg::FRAME_INFO_DLC));
    for (uint32_t at = reg::FRAME_ID; at <= reg::FRAME_BUFFER_END; ++at) {
        w[at] = static_cast<uint8_t>(0x11 * at);
    }
    w[reg::IR] = reg::IR_RI;
    w[reg::SR] = reg::SR_RBS | reg::SR_TBS | reg::SR_TCS;
}

uint8_t* Window(uint32_t board, uint32_t window) {
    return memory[board].windows[window];
}

void SetClockStep(uint64_t step) {
    clockStep = step;
}

uint64_t ClockReads() {
    return clockReads;
}

void EmptyRing(uint32_t board, uint32_t port) {
    uint64_t& word = vorncan::boardTable.entries[board].ringPos[port];
    word = vorncan::PackRingPos({0, 0, vorncan::UnpackRingPos(word).tag + 1});
}

void FillRing(uint32_t board, uint32_t port) {
    uint64_t& word = vorncan::boardTable.entries[board].ringPos[port];
    word = vorncan::PackRingPos({vorncan::RingSize - 1, 0, vorncan::UnpackRingPos(word).tag + 1});
}

}  // namespace freewin

// ---- The platform operations, as stubs ---------------------------------------------------
// Only the clock does anything; the rest answer as a machine without boards would.

extern "C" {

uint32_t RTAPI RtGetBusDataByOffset(uint32_t /*dataType*/, uint32_t /*busNumber*/, uint32_t /*slotNumber*/,
                                    void* /*buffer*/, uint32_t /*offset*/, uint32_t /*length*/) {
    return 0;
}

int32_t RTAPI RtTranslateBusAddress(uint32_t /*interfaceType*/, uint32_t /*busNumber*/,
                                    uint64_t /*busAddress*/, uint32_t* /*addressSpace*/,
                                    uint64_t* /*translatedAddress*/) {
    return 0;
}

void* RTAPI RtMapMemory(uint64_t /*physicalAddress*/, uint32_t /*length*/, uint32_t /*cacheType*/) {
    return nullptr;
}

int32_t RTAPI RtUnmapMemory(void* /*base*/) {
    return 1;
}

RtHandle RTAPI RtAttachInterruptVector(void* /*threadAttributes*/, uint32_t /*stackSize*/,
                                       RtInterruptRoutine /*routine*/, void* context, uint32_t /*priority*/,
                                       uint32_t /*interfaceType*/, uint32_t /*busNumber*/,
                                       uint32_t /*busInterruptLevel*/, uint32_t /*busInterruptVector*/) {
    return context;
}

int32_t RTAPI RtReleaseInterruptVector(RtHandle /*handle*/) {
    return 1;
}

int32_t RTAPI RtGetClockTime(uint32_t /*clock*/, uint64_t* time) {
    ++freewin::clockReads;
    freewin::clockNow += freewin::clockStep;
    *time = freewin::clockNow;
    return 1;
}

int RtPrintf(const char* /*format*/, ...) {
    return 0;
}

RtHandle RTAPI GetCurrentThread(void) {
    return nullptr;
}

uint32_t RTAPI SuspendThread(RtHandle /*thread*/) {
    return 0;
}

void RTAPI ExitProcess(uint32_t /*exitCode*/) {
    std::abort();
}

void RTAPI Sleep(uint32_t /*milliseconds*/) {}

int32_t RTAPI _RtssAttachProcessW(uint32_t /*first*/, void* /*second*/, RtssStartRoutine /*start*/) {
    return 0;
}
}
