// The library's one static table and the helpers every export shares: the
// limits, the window bases and the call frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/shared_field.h"
#include "platform/rtx.h"
#include "vorncan/vorncan.h"

namespace vorncan {

inline constexpr uint8_t MaxBoards = 8;
inline constexpr uint16_t RingSize = 1000;
inline constexpr uint16_t RetryLimit = 5000;
inline constexpr uint32_t PortSlots = 5;  // index 0: the bridge window; 1..4: ports
inline constexpr uint16_t NoBoard = 255;  // boardNo at start-up and after a close: no board to serve
inline constexpr uint16_t DllVersion = 0x0102;
inline constexpr uint64_t TimestampHz = 10'000'000;

// The fields of BoardEntry in their order: X(type, name, dimensions). The table and the
// 32-bit image's mirror of it, which the runner reads out of the emulated processor's
// memory (tools/rtss/board_table_image.h), are both expanded from this one list.
#define VORNCAN_BOARD_ENTRY_FIELDS(X)                                                                     \
    X(uint16_t, active, )                                                                                 \
    X(uint16_t, boardNo, )                                                                                \
    X(uint16_t, portCount, )                                                                              \
    X(uint32_t, regionBusAddr, [vorncan::PortSlots])                                                      \
    X(uint8_t*, regionBase, [vorncan::PortSlots])                                                         \
    X(uint32_t, regionLength, [vorncan::PortSlots])                                                       \
    X(uint32_t, ioConfigAddr, )                                                                           \
    X(uint32_t, ioConfigLength, )                                                                         \
    X(uint16_t, vendorId, )                                                                               \
    X(uint16_t, deviceId, )                                                                               \
    X(uint16_t, subVendorId, )                                                                            \
    X(uint16_t, subSystemId, )                                                                            \
    X(uint16_t, reservedId, )                                                                             \
    X(uint16_t, irqLine, )                                                                                \
    X(uint16_t, busNumber, )                                                                              \
    X(uint8_t, irqInstalled, )                                                                            \
    X(RtHandle, irqHandle, )                                                                              \
    X(uint8_t, portReady, [vorncan::PortSlots])                                                           \
    X(uint8_t, rxIrqEnabled, [vorncan::PortSlots])                                                        \
    X(uint32_t, bitTime, [vorncan::PortSlots])                                                            \
    X(CanPacket, rxRing, [vorncan::PortSlots][vorncan::RingSize])                                         \
    /* ringIn and ringOut of each port, with a change tag, in one word: the interrupt */                  \
    /* routine, the pop and the clears each move the ring with one compare-and-swap, so */                \
    /* neither can undo the other's move (driver/rx_ring.h). */                                           \
    X(uint64_t, ringPos, [vorncan::PortSlots])                                                            \
    X(uint64_t, lastStamp, [vorncan::PortSlots])                                                          \
    /* Kept beside the fields above, for the safety of the routine and the accounting of */               \
    /* frames that never reach a client. */                                                               \
    X(uint8_t, windowMapped, [vorncan::PortSlots]) /* window is mapped now */                             \
    X(uint8_t, windowsLive, )                      /* every window of the active board is mapped */       \
    X(uint8_t, irqAttached, )                      /* the platform holds an attachment under irqHandle */ \
    X(uint32_t, isrBusy, )                         /* routine calls in progress on this board */          \
    X(uint32_t, ringDropped, [vorncan::PortSlots]) /* frames the routine overwrote on a full ring */      \
    X(uint32_t, ringCleared, [vorncan::PortSlots]) /* frames emptied out of the ring by a clear */

#define VORNCAN_TABLE_FIELD(type, name, dimensions) type name dimensions;
struct BoardEntry {
    VORNCAN_BOARD_ENTRY_FIELDS(VORNCAN_TABLE_FIELD)
};
#undef VORNCAN_TABLE_FIELD

struct BoardTable {
    uint8_t boardCount;
    BoardEntry entries[MaxBoards];
};

// The library's whole state. Static storage: zero when the process starts.
extern BoardTable boardTable;  // NOLINT(bugprone-dynamic-static-initializers): zero-initialised

static_assert(sizeof(CanPacket) == 32, "ring slot stride is 32 bytes");
static_assert(std::atomic_ref<uint16_t>::is_always_lock_free);

// ---- Windows ------------------------------------------------------------------------

// The base activation stored for a window (0: the bridge, n: port n). An acquire
// load: another client may be activating the board anew at the same moment.
inline uint8_t* WindowBase(BoardEntry& entry, uint32_t window) {
    return LoadAcquire(entry.regionBase[window]);
}

// ---- Call frame ----------------------------------------------------------------------

enum FrameCheck : uint8_t {
    CheckBoard = 1U << 0,     // board number below boardCount, else 3
    CheckActive = 1U << 1,    // board active, else 2
    CheckPort = 1U << 2,      // port 1..portCount, else 4
    CheckAutoInit = 1U << 3,  // CAN_Init a port not ready, else 7
};
inline constexpr uint8_t BoardChecks = CheckBoard | CheckActive;
inline constexpr uint8_t PortChecks = CheckBoard | CheckActive | CheckPort;
inline constexpr uint8_t PortChecksWithInit = PortChecks | CheckAutoInit;

struct CallFrame {
    BoardEntry* entry;
    uint8_t board;
    uint8_t port;
};

// Runs the checks in their fixed order (board, active, port, automatic
// initialisation) and stops at the first that fails. Board and port are taken
// from the low 8 bits of the arguments. Returns CAN_Success or the failing code.
uint16_t EnterCallFrame(uint32_t boardArg, uint32_t portArg, uint8_t checks, CallFrame& frame);

// The entry of a board number taken without checks, or null when the number lies
// beyond the table.
BoardEntry* EntryOrNull(uint32_t boardArg);

// ---- Library internals used across files -------------------------------------------

void SetStartupValues();
void ScanPciBoards(uint8_t* count);
int32_t MapBoardWindow(uint32_t board, uint32_t window, uint32_t busAddress, uint32_t length);
[[noreturn]] void LibraryMain();
void RTAPI BoardIsr(void* context);

// Clears the per-port software state that activation, reset and initialisation clear.
void ClearPortState(BoardEntry& entry, uint32_t port, bool clearFlags);

}  // namespace vorncan

// The library process's entry, as the platform calls it.
extern "C" int32_t RTAPI VornLibraryEntry(uint32_t first, void* second);
