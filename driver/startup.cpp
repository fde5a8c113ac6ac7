// Start-up: the table's start values, the PCI scan, the library's main, and the
// exports that report what the scan found.
#include <cstring>

#include "driver/board_table.h"
#include "platform/board_regs.h"

namespace vorncan {
namespace {

constexpr uint16_t PlxVendorId = 0x10B5;
constexpr uint16_t Plx9050 = 0x9050;
constexpr uint16_t Plx9030 = 0x9030;
constexpr uint16_t VornSubVendorId = 0x2129;
constexpr uint16_t SubSystemTypeMask = 0xFF0F;  // bits 4-7 of the subsystem ID are ignored
constexpr uint16_t SubSystemTypes[] = {0xC100, 0xC200, 0xC400};
constexpr uint32_t IoConfigBar = 1;
constexpr uint32_t IoConfigLength = 128;
constexpr uint32_t PciBars = 6;
constexpr uint32_t DevicesPerBus = 32;
constexpr uint32_t FunctionsPerDevice = 8;

// A little-endian field of the configuration header at `offset`, as wide as T.
template <typename T>
T LittleEndian(const uint8_t* header, uint32_t offset) {
    uint32_t value = 0;
    for (uint32_t i = sizeof(T); i > 0; --i) {
        value = (value << 8) | header[offset + i - 1];
    }
    return static_cast<T>(value);
}

bool MatchesBoard(const uint8_t* header) {
    if (LittleEndian<uint16_t>(header, reg::PCI_VENDOR_ID) != PlxVendorId) {
        return false;
    }
    const uint16_t device = LittleEndian<uint16_t>(header, reg::PCI_DEVICE_ID);
    if (device != Plx9050 && device != Plx9030) {
        return false;
    }
    const uint16_t type = LittleEndian<uint16_t>(header, reg::PCI_SUBSYSTEM_ID) & SubSystemTypeMask;
    bool known = false;
    for (const uint16_t candidate : SubSystemTypes) {
        known = known || type == candidate;
    }
    return known && LittleEndian<uint16_t>(header, reg::PCI_SUBSYSTEM_VENDOR_ID) == VornSubVendorId;
}

void RecordBoard(BoardEntry& entry, const uint8_t* header, uint32_t bus) {
    const uint16_t subSystem = LittleEndian<uint16_t>(header, reg::PCI_SUBSYSTEM_ID);
    entry.vendorId = PlxVendorId;
    entry.deviceId = LittleEndian<uint16_t>(header, reg::PCI_DEVICE_ID);
    entry.subVendorId = VornSubVendorId;
    entry.subSystemId = subSystem;
    entry.reservedId = 0;
    entry.irqLine = header[reg::PCI_INTERRUPT_LINE];
    entry.busNumber = static_cast<uint16_t>(bus);
    entry.portCount = static_cast<uint16_t>((subSystem >> 8) & 0x0F);

    // Windows in BAR order, skipping zero BARs and BAR1 (the bridge's I/O-mapped
    // configuration registers, recorded but never mapped).
    uint32_t window = 0;
    for (uint32_t bar = 0; bar < PciBars; ++bar) {
        const uint32_t value = LittleEndian<uint32_t>(header, reg::PCI_BAR0 + 4 * bar);
        if (value == 0) {
            continue;
        }
        if (bar == IoConfigBar) {
            entry.ioConfigAddr = value;
            entry.ioConfigLength = IoConfigLength;
            continue;
        }
        if (window < PortSlots) {
            entry.regionBusAddr[window] = value;
            entry.regionLength[window] =
                window == reg::PortResetWindow ? reg::Port1WindowLength : reg::PortWindowLength;
            ++window;
        }
    }
}

}  // namespace

void SetStartupValues() {
    for (BoardEntry& entry : boardTable.entries) {
        StoreShared(entry.boardNo, NoBoard);
        StoreShared(entry.active, uint16_t{0});
        entry.portCount = 0;
        entry.vendorId = entry.deviceId = entry.subVendorId = entry.subSystemId = 0;
        entry.reservedId = entry.irqLine = entry.busNumber = 0;
        entry.ioConfigAddr = 0;
        StoreShared(entry.irqInstalled, uint8_t{0});
        StoreShared(entry.irqHandle, RtHandle{nullptr});
        for (uint32_t i = 0; i < PortSlots; ++i) {
            StoreShared(entry.regionBase[i], static_cast<uint8_t*>(nullptr));
            entry.regionLength[i] = 0;
        }
    }
}

void ScanPciBoards(uint8_t* count) {
    uint32_t found = 0;
    uint8_t header[reg::PCI_HEADER_LENGTH];
    for (uint32_t bus = 0;; ++bus) {
        for (uint32_t device = 0; device < DevicesPerBus; ++device) {
            for (uint32_t function = 0; function < FunctionsPerDevice; ++function) {
                const uint32_t slot = device + function * DevicesPerBus;
                if (RtGetBusDataByOffset(RtPciConfiguration, bus, slot, header, 0, sizeof header) == 0) {
                    // No such bus: the scan ends here.
                    *count = static_cast<uint8_t>(found);
                    return;
                }
                if (LittleEndian<uint16_t>(header, reg::PCI_VENDOR_ID) == reg::PCI_NO_FUNCTION) {
                    break;  // the rest of this device's functions are left unread
                }
                if (!MatchesBoard(header)) {
                    continue;
                }
                // A ninth board has no entry: it is left out, and the scan goes on
                // only to the end of the buses as it would otherwise.
                if (found < MaxBoards) {
                    RecordBoard(boardTable.entries[found], header, bus);
                    ++found;
                }
            }
        }
    }
}

void LibraryMain() {
    SetStartupValues();
    ScanPciBoards(&boardTable.boardCount);
    if (boardTable.boardCount == 0) {
        RtPrintf("Scan PCI Device error (No any CAN card be searched)\n");
        ExitProcess(0);
    }
    SuspendThread(GetCurrentThread());
    ExitProcess(0);
}

}  // namespace vorncan

using namespace vorncan;

extern "C" uint16_t VORNCAN_CALL CAN_GetDllVersion(void) {
    return DllVersion;
}

extern "C" uint16_t VORNCAN_CALL CAN_TotalBoard(void) {
    return boardTable.boardCount;
}

extern "C" uint64_t VORNCAN_CALL CAN_GetSystemFreq(void) {
    return TimestampHz;
}

extern "C" uint16_t VORNCAN_CALL CAN_GetBoardInf(uint32_t board, uint32_t* vendor, uint32_t* device,
                                                 uint32_t* subVendor, uint32_t* subSystem, uint32_t* reserved,
                                                 uint32_t* irq) {
    // No checks: any entry of the table is reported as it stands. A number beyond the
    // table has no entry to report, so nothing is written.
    const BoardEntry* entry = EntryOrNull(board);
    if (entry == nullptr) {
        return CAN_Success;
    }
    *vendor = entry->vendorId;
    *device = entry->deviceId;
    *subVendor = entry->subVendorId;
    *subSystem = entry->subSystemId;
    *reserved = entry->reservedId;
    *irq = entry->irqLine;
    return CAN_Success;
}

extern "C" uint16_t VORNCAN_CALL CAN_GetCardPortNum(uint32_t board, uint8_t* ports) {
    const BoardEntry* entry = EntryOrNull(board);
    if (entry != nullptr) {
        *ports = static_cast<uint8_t>(entry->portCount);
    }
    return CAN_Success;
}
