#include "tests/fuzz/machine_builder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "driver/board_table.h"
#include "tests/fuzz/fuzz_report.h"

namespace vornfuzz {
namespace {

using vorncan::boardTable;

constexpr size_t MaxBoardsPlaced = 9;  // one more than the table holds
constexpr sim::Nanos BitPeriod1M = 1000;
constexpr uint32_t LineSpacing = 29;       // distinct interrupt lines for up to nine boards
constexpr sim::Nanos ClockReadCost = 100;  // so a wait on the platform clock ends

}  // namespace

FuzzMachine::~FuzzMachine() {
    for (uint8_t b = 0; b < vorncan::MaxBoards; ++b) {
        for (uint8_t p = 0; p < vorncan::PortSlots; ++p) {
            figures.dropped += boardTable.entries[b].ringDropped[p];
        }
    }
    for (Placed& p : boards) {
        p.board->Bridge().WireLocalInterrupt1(nullptr);
    }
    peer.reset();
    ack.reset();
    for (Placed& p : boards) {
        for (int port = 1; port <= p.board->Ports(); ++port) {
            p.board->ConnectPort(port, nullptr);
        }
    }
    bus.reset();
    current.reset();
    machine.reset();
}

std::unique_ptr<FuzzMachine> BuildMachine(FuzzedDataProvider& in) {
    auto rig = std::make_unique<FuzzMachine>();
    FuzzMachine& m = *rig;
    sim::MachineOptions options;
    options.readCost = 100;  // small, so time moves little per access; a send still completes in ~1100 reads
    options.writeCost = 50;
    options.delivery = sim::InterruptDelivery::Inline;
    options.clockReadCost = ClockReadCost;
    m.machine = std::make_unique<sim::Machine>(options);
    m.current = std::make_unique<sim::CurrentMachine>(*m.machine);
    // A level-triggered interrupt that nobody may serve: a routine left attached to a
    // board that is closed or closing (its release was refused) while the board's
    // controllers still interrupt. The platform keeps calling; the routine must not
    // touch the board, so the line stays up. That is the hardware's storm, not an
    // access fault of the driver.
    m.machine->SetBusFaultHandler([&m](const std::string& message) {
        if (m.releaseEverRefused && message.rfind("interrupt storm", 0) == 0) {
            ++figures.tolerated;
            return;
        }
        Fail("%s", message.c_str());
    });

    const uint8_t firstLine = in.ConsumeIntegral<uint8_t>();
    const size_t count =
        in.ConsumeIntegralInRange<size_t>(0, 4) + (in.ConsumeIntegralInRange<int>(0, 15) == 0 ? 5 : 0);
    for (size_t i = 0; i < std::min(count, MaxBoardsPlaced); ++i) {
        sim::BoardLayout layout;
        const uint8_t kind = in.ConsumeIntegral<uint8_t>();
        layout.deviceId = (kind & 1U) != 0 ? 0x9030 : 0x9050;
        static constexpr uint16_t Types[] = {0xC100, 0xC200, 0xC400};
        layout.subSystemId = static_cast<uint16_t>(Types[(kind >> 1) % 3] | ((kind >> 3) & 0x3) << 4);
        if ((kind & 0xE0) == 0xE0) {
            // Something else on the bus: an odd identity that may or may not match.
            layout.subSystemId = in.ConsumeIntegral<uint16_t>();
            layout.subVendorId = in.ConsumeBool() ? 0x2129 : in.ConsumeIntegral<uint16_t>();
            if (in.ConsumeBool()) {
                layout.deviceId = in.ConsumeIntegral<uint16_t>();
            }
        }
        const int ports = std::min((layout.subSystemId >> 8) & 0x0F, 4);
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
            layout.ports = in.ConsumeIntegralInRange<int>(0, 4);
        }
        const int fitted = layout.ports.value_or(ports);
        std::array<uint32_t, 6> bars = sim::DefaultBars(static_cast<uint32_t>(i), fitted);
        const std::array<uint32_t, 6> defaults = bars;
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
            // Odd BARs: zero, I/O space, or another port BAR of the same board (two
            // windows on one controller). The bridge's BAR never lands on a port.
            for (size_t bar = 0; bar < bars.size(); ++bar) {
                switch (in.ConsumeIntegralInRange<int>(0, 5)) {
                    case 0:
                        bars[bar] = 0;
                        break;
                    case 1:
                        bars[bar] = defaults[bar] == 0 ? 0 : defaults[bar] | 1U;
                        break;
                    case 2:
                        // Only into a slot whose controller is fitted: a BAR beyond the
                        // fitted ports decodes to nothing at all.
                        if (bar >= 2 && static_cast<int>(bar) - 1 <= fitted) {
                            bars[bar] = defaults[2 + in.ConsumeIntegralInRange<size_t>(0, 3)];
                        }
                        break;
                    default:
                        break;
                }
            }
            // The machine decodes a bus address whatever space it is asked in, so an
            // I/O BAR over a memory BAR's address would reach that window off by its
            // flag bits; such a BAR is left out.
            for (uint32_t& io : bars) {
                if ((io & 1U) != 0 && std::any_of(bars.begin(), bars.end(), [io](uint32_t memory) {
                        return memory != 0 && (memory & 1U) == 0 && memory == (io & ~3U);
                    })) {
                    io = 0;
                }
            }
            layout.bars = bars;
        }
        // A line of its own per board: the machine hands an asserted line to the first
        // routine attached to it only, so boards sharing one would starve each other.
        layout.interruptLine = static_cast<uint8_t>(firstLine + LineSpacing * i);
        const uint32_t bus = in.ConsumeIntegralInRange<uint32_t>(0, 1);
        const uint32_t device = static_cast<uint32_t>(2 * i) + in.ConsumeIntegralInRange<uint32_t>(0, 1);
        const uint32_t function =
            in.ConsumeIntegralInRange<int>(0, 3) == 0 ? in.ConsumeIntegralInRange<uint32_t>(1, 7) : 0;
        auto board = sim::AddBoard(*m.machine, bus, device, function, layout);
        Trace(
            "board at %u:%u.%u device 0x%04x subsystem 0x%04x/0x%04x ports %d bars %08x %08x %08x %08x %08x "
            "%08x",
            bus, device, function, layout.deviceId, layout.subVendorId, layout.subSystemId, fitted,
            board->Bars()[0], board->Bars()[1], board->Bars()[2], board->Bars()[3], board->Bars()[4],
            board->Bars()[5]);
        m.boards.push_back(Placed{board, (bus << 8) | (device << 3) | function});
        board->Bridge().WireLocalInterrupt1(m.boards.back().pulse.get());
        for (const uint32_t value : board->Bars()) {
            if (value != 0) {
                m.addressPool.push_back(value);
            }
        }
    }
    std::sort(m.boards.begin(), m.boards.end(),
              [](const Placed& a, const Placed& b) { return a.key < b.key; });

    // One bus segment at 1 Mbit/s; each controller is on it or not.
    m.bus = std::make_unique<sim::CanBus>(*m.machine, "fuzz");
    for (Placed& p : m.boards) {
        for (int port = 1; port <= p.board->Ports(); ++port) {
            if (in.ConsumeBool()) {
                p.board->ConnectPort(port, m.bus.get());
            }
        }
    }
    if (in.ConsumeBool()) {
        m.ack = std::make_unique<sim::AckPeer>(*m.bus, BitPeriod1M);
    }
    m.peer = std::make_unique<sim::ScriptedPeer>(*m.bus, BitPeriod1M);

    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
        m.machine->Faults().configReadFailsAtBus = in.ConsumeIntegralInRange<uint32_t>(0, 1);
        ++figures.faults;
    }
    std::memset(&boardTable, 0, sizeof boardTable);
    vorncan::SetStartupValues();
    vorncan::ScanPciBoards(&boardTable.boardCount);
    Trace("scan found %u boards", boardTable.boardCount);
    m.machine->Faults().configReadFailsAtBus.reset();
    m.machine->SetAccessLog(true);
    return rig;
}

}  // namespace vornfuzz
