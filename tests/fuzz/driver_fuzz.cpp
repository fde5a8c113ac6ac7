// libFuzzer target over the driver's whole export surface.
//
// Each input builds a simulated machine (boards, ports, bridge kinds, odd BARs,
// platform faults at start-up), runs the library's start-up scan, and then plays a
// sequence of steps: export calls with arbitrary arguments, frames arriving at the
// controllers or sent by a peer on the bus (the interrupt routine runs inline as the
// lines call for it), time passing, platform faults and stuck registers switched on
// and off. After every step the invariants below are checked; a violation aborts, so
// libFuzzer keeps the input.
//
//  - no bus fault: nothing reaches an unmapped window or beyond a window;
//  - every result is one its export may return, and a failed board or port check
//    gives its code and makes no register access;
//  - outputs are written only on success (sentinel-filled buffers, exactly sized on
//    the heap so the address sanitizer catches any access beyond them);
//  - flags handed back are 0 or 1, lengths at most 8, identifiers within their width;
//  - ring indices below 1000, at most 999 frames in a ring;
//  - per port: frames delivered from the ring + ringDropped + ringCleared + frames
//    still in the ring == frames the routine pushed (frames discarded by the polled
//    path's leftover clear are counted in ringCleared), counted independently from
//    the register accesses the routine makes;
//  - the platform holds exactly the interrupt attachments the driver believes it
//    holds;
//  - the timestamps a port delivers never go back while its lastStamp is not reset;
//  - no routine call is left counted in isrBusy once it has returned.
//
// Steps that reach what single frames and inline delivery alone never do: a flood of
// frames at one controller (more than a ring holds, so the ring fills, drops and its
// indices wrap), a pulse on a bridge's local interrupt input (the routine runs for a
// board in any state, a closed one included), an interrupt enable register that will
// not take its value under the receive interrupt switch, and a close or removal while
// a routine call of the board is still inside (as on another processor).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/board_table.h"
#include "driver/rx_ring.h"
#include "platform/board_regs.h"
#include "sim/bus/can_bus.h"
#include "sim/bus/can_peers.h"
#include "sim/chips/vorn_board.h"
#include "sim/machine/machine.h"
#include "tests/export_rows.h"
#include "tests/interrupt_pulse.h"
#include "vorncan/vorncan.h"

namespace {

namespace reg = vorncan::reg;
using vorncan::BoardEntry;
using vorncan::boardTable;
using vorncan::MaxBoards;
using vorncan::PortSlots;
using vorncan::RingSize;
using vorntest::RowOf;

constexpr uint8_t Sentinel = 0xA5;
constexpr size_t MaxSteps = 64;
constexpr size_t MaxBoardsPlaced = 9;  // one more than the table holds
constexpr sim::Nanos BitPeriod1M = 1000;
constexpr sim::Nanos MaxAdvance = 2'000'000;
constexpr uint32_t MaxStdId = 0x7FF;
constexpr uint32_t MaxExtId = 0x1FFFFFFF;
constexpr uint8_t MaxDataBytes = 8;
constexpr uint32_t LineSpacing = 29;  // distinct interrupt lines for up to nine boards
// A flood delivers between a ring's worth less a tenth and two rings' worth of frames.
constexpr uint32_t MinFlood = RingSize - RingSize / 10;
constexpr uint32_t MaxFlood = 2 * RingSize + RingSize / 10;
constexpr uint32_t MaxPulseLooks = 8;
constexpr sim::Nanos ClockReadCost = 100;  // so a wait on the platform clock ends

// Figures of the whole run, printed at exit.
struct Figures {
    uint64_t inputs = 0;
    uint64_t calls = 0;
    uint64_t faults = 0;
    uint64_t pushed = 0;
    uint64_t delivered = 0;
    uint64_t tolerated = 0;
    uint64_t dropped = 0;     // frames the routine overwrote on a full ring
    uint64_t pulses = 0;      // interrupts forced through a bridge's local input
    uint64_t busyCloses = 0;  // closes and removals made while a routine call was inside
    ~Figures() {
        // With VORNCAN_FUZZ_FIGURES naming a file, each process also appends its line
        // there (a -fork run's workers report nowhere else).
        if (const char* path = std::getenv("VORNCAN_FUZZ_FIGURES")) {
            if (FILE* file = std::fopen(path, "a")) {
                std::fprintf(file, "%llu %llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(inputs),
                             static_cast<unsigned long long>(calls), static_cast<unsigned long long>(faults),
                             static_cast<unsigned long long>(pushed),
                             static_cast<unsigned long long>(delivered),
                             static_cast<unsigned long long>(tolerated));
                std::fclose(file);
            }
        }
        std::fprintf(
            stderr,
            "driver_fuzz: %llu inputs, %llu export calls, %llu faults injected, %llu frames pushed by the "
            "routine, %llu frames delivered, %llu bus faults tolerated, %llu frames dropped on a full ring, "
            "%llu interrupt pulses, %llu closes with a routine call inside\n",
            static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(calls),
            static_cast<unsigned long long>(faults), static_cast<unsigned long long>(pushed),
            static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(tolerated),
            static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(pulses),
            static_cast<unsigned long long>(busyCloses));
    }
};
Figures figures;

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
    std::fprintf(stderr, "driver_fuzz: invariant broken: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::abort();
}

// With VORNCAN_FUZZ_TRACE set, every step is printed (to read what a kept input does).
const bool tracing = std::getenv("VORNCAN_FUZZ_TRACE") != nullptr;

__attribute__((format(printf, 1, 2))) void Trace(const char* format, ...) {
    if (!tracing) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
}

bool OneOf(uint16_t code, std::initializer_list<uint16_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), code) != allowed.end();
}

void CheckCode(const char* name, uint16_t code, std::initializer_list<uint16_t> allowed) {
    Trace("  %s -> %u", name, code);
    if (!OneOf(code, allowed)) {
        Fail("%s returned %u, which it may not return", name, code);
    }
}

// Every code the export's row lists, and no other.
void CheckCode(const vorntest::ExportRow& row, uint16_t code) {
    Trace("  CAN_%.*s -> %u", static_cast<int>(row.name.size()), row.name.data(), code);
    if (!row.Allows(code)) {
        Fail("CAN_%.*s returned %u, which its row does not list", static_cast<int>(row.name.size()),
             row.name.data(), code);
    }
}

bool Untouched(const uint8_t* bytes, size_t count) {
    return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == Sentinel; });
}

// An output variable on the heap, sentinel-filled, exactly its size.
template <typename T>
struct Out {
    std::unique_ptr<T> value = std::make_unique<T>();
    Out() { std::memset(value.get(), Sentinel, sizeof(T)); }
    T* get() { return value.get(); }
    bool Untouched() const { return ::Untouched(reinterpret_cast<const uint8_t*>(value.get()), sizeof(T)); }
};

// ---- The machine of one input ------------------------------------------------------

struct Placed {
    std::shared_ptr<sim::Board> board;
    uint32_t key;  // bus << 8 | device << 3 | function: the machine's slot order
    std::unique_ptr<vorntest::InterruptPulse> pulse = std::make_unique<vorntest::InterruptPulse>();
};

class Bench {
  public:
    explicit Bench(FuzzedDataProvider& in);
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    void Step();
    void CheckInvariants();
    bool Done() const { return in_.remaining_bytes() == 0; }

  private:
    // ---- Arguments ----
    uint32_t BoardArg();
    uint32_t PortArg();
    uint32_t Flag();

    // ---- The call frame as the table stands before a call ----
    uint16_t ExpectedFrame(uint32_t boardArg, uint32_t portArg, bool port) const;
    void BeforePortCall(uint32_t boardArg, uint32_t portArg);

    // ---- Steps ----
    void CallExport(uint32_t which);
    void BringUp();
    void Arrive();
    void PeerSends();
    void Advance();
    void ToggleFault();
    void StickRegister();
    void BringUpPort(uint32_t board, uint32_t port);
    void Flood();
    void PulseInterrupt();
    void SwitchWithStuckIer();
    void CloseWithRoutineInside();
    sim::Sja1000* ControllerOf(uint8_t board, uint8_t port);

    // ---- Accounting from the access log ----
    struct Attribution {
        int board = -1;
        int port = -1;
        bool shared = false;
    };
    void Attribute();
    bool ParseLog();  // counts the routine's pushes; true when the client released a frame itself
    void ResetStamps(uint8_t board, uint8_t port) { lastDelivered_[board][port] = 0; }
    void Delivered(uint8_t board, uint8_t port, uint8_t extended, uint32_t id, uint8_t rtr, uint8_t length,
                   uint64_t stamp, bool polled);
    void ToleratedBusFault(const std::string& message);

    FuzzedDataProvider& in_;
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::CurrentMachine> current_;
    std::vector<Placed> boards_;
    std::vector<uint64_t> addressPool_;
    std::unique_ptr<sim::CanBus> bus_;
    std::unique_ptr<sim::AckPeer> ack_;
    std::unique_ptr<sim::ScriptedPeer> peer_;
    bool releaseEverRefused_ = false;

    std::map<const sim::Device*, Attribution> attribution_;
    bool sharedPort_[MaxBoards][PortSlots] = {};
    uint64_t pushed_[MaxBoards][PortSlots] = {};
    uint64_t popped_[MaxBoards][PortSlots] = {};
    uint64_t pushedShared_ = 0;
    uint64_t lastDelivered_[MaxBoards][PortSlots] = {};
};

Bench::Bench(FuzzedDataProvider& in) : in_(in) {
    sim::MachineOptions options;
    options.readCost = 100;  // small, so time moves little per access; a send still completes in ~1100 reads
    options.writeCost = 50;
    options.delivery = sim::InterruptDelivery::Inline;
    options.clockReadCost = ClockReadCost;
    machine_ = std::make_unique<sim::Machine>(options);
    current_ = std::make_unique<sim::CurrentMachine>(*machine_);
    machine_->SetBusFaultHandler([this](const std::string& message) { ToleratedBusFault(message); });

    const uint8_t firstLine = in_.ConsumeIntegral<uint8_t>();
    const size_t count =
        in_.ConsumeIntegralInRange<size_t>(0, 4) + (in_.ConsumeIntegralInRange<int>(0, 15) == 0 ? 5 : 0);
    for (size_t i = 0; i < std::min(count, MaxBoardsPlaced); ++i) {
        sim::BoardLayout layout;
        const uint8_t kind = in_.ConsumeIntegral<uint8_t>();
        layout.deviceId = (kind & 1U) != 0 ? 0x9030 : 0x9050;
        static constexpr uint16_t Types[] = {0xC100, 0xC200, 0xC400};
        layout.subSystemId = static_cast<uint16_t>(Types[(kind >> 1) % 3] | ((kind >> 3) & 0x3) << 4);
        if ((kind & 0xE0) == 0xE0) {
            // Something else on the bus: an odd identity that may or may not match.
            layout.subSystemId = in_.ConsumeIntegral<uint16_t>();
            layout.subVendorId = in_.ConsumeBool() ? 0x2129 : in_.ConsumeIntegral<uint16_t>();
            if (in_.ConsumeBool()) {
                layout.deviceId = in_.ConsumeIntegral<uint16_t>();
            }
        }
        const int ports = std::min((layout.subSystemId >> 8) & 0x0F, 4);
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
            layout.ports = in_.ConsumeIntegralInRange<int>(0, 4);
        }
        const int fitted = layout.ports.value_or(ports);
        std::array<uint32_t, 6> bars = sim::DefaultBars(static_cast<uint32_t>(i), fitted);
        const std::array<uint32_t, 6> defaults = bars;
        if (in_.ConsumeIntegralInRange<int>(0, 3) == 0) {
            // Odd BARs: zero, I/O space, or another port BAR of the same board (two
            // windows on one controller). The bridge's BAR never lands on a port.
            for (size_t bar = 0; bar < bars.size(); ++bar) {
                switch (in_.ConsumeIntegralInRange<int>(0, 5)) {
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
                            bars[bar] = defaults[2 + in_.ConsumeIntegralInRange<size_t>(0, 3)];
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
        const uint32_t bus = in_.ConsumeIntegralInRange<uint32_t>(0, 1);
        const uint32_t device = static_cast<uint32_t>(2 * i) + in_.ConsumeIntegralInRange<uint32_t>(0, 1);
        const uint32_t function =
            in_.ConsumeIntegralInRange<int>(0, 3) == 0 ? in_.ConsumeIntegralInRange<uint32_t>(1, 7) : 0;
        auto board = sim::AddBoard(*machine_, bus, device, function, layout);
        Trace(
            "board at %u:%u.%u device 0x%04x subsystem 0x%04x/0x%04x ports %d bars %08x %08x %08x %08x %08x "
            "%08x",
            bus, device, function, layout.deviceId, layout.subVendorId, layout.subSystemId, fitted,
            board->Bars()[0], board->Bars()[1], board->Bars()[2], board->Bars()[3], board->Bars()[4],
            board->Bars()[5]);
        boards_.push_back(Placed{board, (bus << 8) | (device << 3) | function});
        board->Bridge().WireLocalInterrupt1(boards_.back().pulse.get());
        for (const uint32_t value : board->Bars()) {
            if (value != 0) {
                addressPool_.push_back(value);
            }
        }
    }
    std::sort(boards_.begin(), boards_.end(), [](const Placed& a, const Placed& b) { return a.key < b.key; });

    // One bus segment at 1 Mbit/s; each controller is on it or not.
    bus_ = std::make_unique<sim::CanBus>(*machine_, "fuzz");
    for (Placed& p : boards_) {
        for (int port = 1; port <= p.board->Ports(); ++port) {
            if (in_.ConsumeBool()) {
                p.board->ConnectPort(port, bus_.get());
            }
        }
    }
    if (in_.ConsumeBool()) {
        ack_ = std::make_unique<sim::AckPeer>(*bus_, BitPeriod1M);
    }
    peer_ = std::make_unique<sim::ScriptedPeer>(*bus_, BitPeriod1M);

    if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) {
        machine_->Faults().configReadFailsAtBus = in_.ConsumeIntegralInRange<uint32_t>(0, 1);
        ++figures.faults;
    }
    std::memset(&boardTable, 0, sizeof boardTable);
    vorncan::SetStartupValues();
    vorncan::ScanPciBoards(&boardTable.boardCount);
    Trace("scan found %u boards", boardTable.boardCount);
    machine_->Faults().configReadFailsAtBus.reset();
    Attribute();
    machine_->SetAccessLog(true);
}

Bench::~Bench() {
    for (uint8_t b = 0; b < MaxBoards; ++b) {
        for (uint8_t p = 0; p < PortSlots; ++p) {
            figures.dropped += boardTable.entries[b].ringDropped[p];
        }
    }
    for (Placed& p : boards_) {
        p.board->Bridge().WireLocalInterrupt1(nullptr);
    }
    peer_.reset();
    ack_.reset();
    for (Placed& p : boards_) {
        for (int port = 1; port <= p.board->Ports(); ++port) {
            p.board->ConnectPort(port, nullptr);
        }
    }
    bus_.reset();
    current_.reset();
    machine_.reset();
}

void Bench::ToleratedBusFault(const std::string& message) {
    // A level-triggered interrupt that nobody may serve: a routine left attached to a
    // board that is closed or closing (its release was refused) while the board's
    // controllers still interrupt. The platform keeps calling; the routine must not
    // touch the board, so the line stays up. That is the hardware's storm, not an
    // access fault of the driver.
    if (releaseEverRefused_ && message.rfind("interrupt storm", 0) == 0) {
        ++figures.tolerated;
        return;
    }
    Fail("%s", message.c_str());
}

// Which board entry and port each controller device is reached through (a device that
// two windows reach is only counted in the total).
void Bench::Attribute() {
    std::map<const sim::Device*, std::vector<std::pair<uint8_t, uint8_t>>> reached;
    for (uint8_t b = 0; b < boardTable.boardCount; ++b) {
        BoardEntry& e = boardTable.entries[b];
        for (uint8_t w = 1; w <= e.portCount && w < PortSlots; ++w) {
            for (Placed& p : boards_) {
                uint32_t offset = 0;
                bool io = false;
                if (sim::Device* d = p.board->Decode(e.regionBusAddr[w], offset, io)) {
                    reached[d].emplace_back(b, w);
                    break;
                }
            }
        }
    }
    for (const auto& [device, windows] : reached) {
        const bool shared = windows.size() > 1;
        attribution_[device] = Attribution{windows.front().first, windows.front().second, shared};
        for (const auto& [b, w] : windows) {
            sharedPort_[b][w] = shared;
        }
    }
}

// Walks the access log of one step. The routine's accesses are contiguous (inline
// delivery) and framed by its INTCSR := 0 and INTCSR := 0x41; each release of a
// receive buffer inside such a frame is one push. The remove handshake also writes
// INTCSR := 0 and releases buffers, but then reads INTCSR back, which drops it.
bool Bench::ParseLog() {
    if (tracing) {
        const std::vector<sim::Access> log = machine_->AccessLog();
        for (size_t n = 0; n < log.size() && n < 24; ++n) {
            Trace("    %s%u at %u: 0x%x", log[n].write ? "write" : "read", log[n].width * 8, log[n].offset,
                  log[n].value);
        }
        if (log.size() > 24) {
            Trace("    ... %zu accesses", log.size());
        }
    }
    std::vector<std::vector<const sim::Device*>> open;
    bool clientReleased = false;
    for (const sim::Access& a : machine_->AccessLog()) {
        if (a.width == 4 && a.offset == reg::INTCSR) {
            if (a.write && a.value == reg::INTCSR_BOARD_OFF) {
                open.emplace_back();
            } else if (!open.empty() && ((a.write && a.value == reg::INTCSR_BOARD_ON) || !a.write)) {
                if (a.write) {
                    for (const sim::Device* d : open.back()) {
                        ++figures.pushed;
                        auto it = attribution_.find(d);
                        if (it == attribution_.end() || it->second.shared) {
                            ++pushedShared_;
                        } else {
                            ++pushed_[it->second.board][it->second.port];
                        }
                    }
                }
                open.pop_back();
            }
            continue;
        }
        if (a.write && a.width == 1 && a.offset == reg::CMR && (a.value & reg::CMR_RRB) != 0) {
            if (open.empty()) {
                clientReleased = true;
            } else {
                open.back().push_back(a.device);
            }
        }
    }
    if (!open.empty()) {
        Fail("an INTCSR sequence was left open in one step");
    }
    machine_->ClearAccessLog();
    return clientReleased;
}

void Bench::Delivered(uint8_t board, uint8_t port, uint8_t extended, uint32_t id, uint8_t rtr, uint8_t length,
                      uint64_t stamp, bool polled) {
    ++figures.delivered;
    if (extended > 1 || rtr > 1 || length > MaxDataBytes) {
        Fail("received frame with extended %u, rtr %u, length %u", extended, rtr, length);
    }
    if (id > (extended != 0 ? MaxExtId : MaxStdId)) {
        Fail("received identifier 0x%x beyond its width", id);
    }
    if (stamp < lastDelivered_[board][port]) {
        Fail("board %u port %u: timestamp %llu after %llu", board, port,
             static_cast<unsigned long long>(stamp),
             static_cast<unsigned long long>(lastDelivered_[board][port]));
    }
    lastDelivered_[board][port] = stamp;
    if (!polled) {
        ++popped_[board][port];
    }
}

// ---- Arguments ------------------------------------------------------------------------

uint32_t Bench::BoardArg() {
    switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
            return in_.ConsumeIntegral<uint32_t>();
        case 1:
            return in_.ConsumeIntegralInRange<uint32_t>(MaxBoards, 0xFF);
        case 2:
            return (in_.ConsumeIntegralInRange<uint32_t>(1, 0xFFFFFF) << 8) |
                   in_.ConsumeIntegralInRange<uint32_t>(0, 3);
        default:
            return in_.ConsumeIntegralInRange<uint32_t>(0, boardTable.boardCount);
    }
}

uint32_t Bench::PortArg() {
    switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
            return in_.ConsumeIntegral<uint32_t>();
        case 1:
            return (in_.ConsumeIntegralInRange<uint32_t>(1, 0xFFFFFF) << 8) |
                   in_.ConsumeIntegralInRange<uint32_t>(0, 5);
        default:
            return in_.ConsumeIntegralInRange<uint32_t>(0, 5);
    }
}

uint32_t Bench::Flag() {
    return in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint32_t>(0, 1) : in_.ConsumeIntegral<uint32_t>();
}

uint16_t Bench::ExpectedFrame(uint32_t boardArg, uint32_t portArg, bool port) const {
    const uint8_t b = static_cast<uint8_t>(boardArg);
    const uint8_t p = static_cast<uint8_t>(portArg);
    if (b >= boardTable.boardCount) {
        return CAN_BoardOutOfRange;
    }
    const BoardEntry& e = boardTable.entries[b];
    if (e.active == 0 || e.windowsLive == 0) {
        return CAN_BoardStateWrong;
    }
    if (port && (p == 0 || p > e.portCount)) {
        return CAN_PortOutOfRange;
    }
    return CAN_Success;
}

// A port whose lastStamp may be cleared by this call (reset, initialisation on the
// way, configuration) starts its timestamp sequence afresh.
void Bench::BeforePortCall(uint32_t boardArg, uint32_t portArg) {
    if (ExpectedFrame(boardArg, portArg, true) == CAN_Success) {
        ResetStamps(static_cast<uint8_t>(boardArg), static_cast<uint8_t>(portArg));
    }
}

// ---- Steps ------------------------------------------------------------------------------

enum Export : uint32_t {
    GetDllVersion,
    TotalBoard,
    GetSystemFreq,
    GetBoardInf,
    GetCardPortNum,
    ActiveBoard,
    BoardIsActive,
    Exit,
    CloseBoard,
    Reset,
    Init,
    ConfigWithoutStruct,
    Config,
    Status,
    InputByte,
    OutputByte,
    ClearDataOverrun,
    SendWithoutStruct,
    SendMsg,
    ReceiveWithoutStruct,
    ReceiveMsg,
    RxMsgCount,
    ClearSoftBuffer,
    InstallIrq,
    RemoveIrq,
    IrqStatus,
    EnableRxIrq,
    DisableRxIrq,
    RxIrqStatus,
    ExportCount
};

void Bench::Step() {
    const uint8_t kind = in_.ConsumeIntegral<uint8_t>();
    if (kind < 148) {
        CallExport(kind % ExportCount);
    } else if (kind < 151) {
        Flood();
    } else if (kind < 155) {
        PulseInterrupt();
    } else if (kind < 158) {
        SwitchWithStuckIer();
    } else if (kind < 160) {
        CloseWithRoutineInside();
    } else if (kind < 176) {
        BringUp();
    } else if (kind < 200) {
        Arrive();
    } else if (kind < 212) {
        PeerSends();
    } else if (kind < 226) {
        Advance();
    } else if (kind < 242) {
        ToggleFault();
    } else {
        StickRegister();
    }
    CheckInvariants();
}

void Bench::CallExport(uint32_t which) {
    ++figures.calls;
    machine_->ClearAccessLog();
    const uint32_t board = BoardArg();
    const uint8_t b = static_cast<uint8_t>(board);
    bool refused = false;  // the call frame failed: no register may have been touched
    struct Frame {
        uint8_t extended;
        uint32_t id;
        uint8_t rtr;
        uint8_t length;
        uint64_t stamp;
    };
    std::optional<Frame> delivered;
    uint32_t port = 0;
    auto frame = [&](bool withPort, uint16_t code) {
        const uint16_t expected = ExpectedFrame(board, port, withPort);
        if (expected != CAN_Success) {
            refused = true;
            if (code != expected) {
                Fail("export %u on board %u port %u returned %u, the call frame gives %u", which, board, port,
                     code, expected);
            }
        }
    };
    auto takePort = [&] {
        port = PortArg();
        if (b < MaxBoards && static_cast<uint8_t>(port) < PortSlots &&
            boardTable.entries[b].portReady[static_cast<uint8_t>(port)] == 0) {
            BeforePortCall(board, port);  // the initialisation on the way clears lastStamp
        }
    };

    Trace("call export %u board 0x%x", which, board);
    switch (which) {
        case GetDllVersion:
            if (CAN_GetDllVersion() != vorncan::DllVersion) {
                Fail("CAN_GetDllVersion");
            }
            break;
        case TotalBoard:
            if (CAN_TotalBoard() != boardTable.boardCount) {
                Fail("CAN_TotalBoard");
            }
            break;
        case GetSystemFreq:
            if (CAN_GetSystemFreq() != vorncan::TimestampHz) {
                Fail("CAN_GetSystemFreq");
            }
            break;
        case GetBoardInf: {
            Out<uint32_t> v, d, sv, ss, r, irq;
            CheckCode(RowOf("GetBoardInf"),
                      CAN_GetBoardInf(board, v.get(), d.get(), sv.get(), ss.get(), r.get(), irq.get()));
            if (b < MaxBoards) {
                const BoardEntry& e = boardTable.entries[b];
                if (*v.get() != e.vendorId || *d.get() != e.deviceId || *sv.get() != e.subVendorId ||
                    *ss.get() != e.subSystemId || *r.get() != 0 || *irq.get() != e.irqLine) {
                    Fail("CAN_GetBoardInf reported other values than the entry's");
                }
            } else if (!v.Untouched() || !d.Untouched() || !sv.Untouched() || !ss.Untouched() ||
                       !r.Untouched() || !irq.Untouched()) {
                Fail("CAN_GetBoardInf wrote for a board beyond the table");
            }
            refused = true;
            break;
        }
        case GetCardPortNum: {
            Out<uint8_t> ports;
            CheckCode(RowOf("GetCardPortNum"), CAN_GetCardPortNum(board, ports.get()));
            if (b < MaxBoards ? *ports.get() != static_cast<uint8_t>(boardTable.entries[b].portCount)
                              : !ports.Untouched()) {
                Fail("CAN_GetCardPortNum output");
            }
            refused = true;
            break;
        }
        case ActiveBoard: {
            const bool wasActive = b < boardTable.boardCount && boardTable.entries[b].active != 0;
            const uint16_t code = CAN_ActiveBoard(board);
            CheckCode(RowOf("ActiveBoard"), code);
            if (b >= boardTable.boardCount ? code != CAN_BoardOutOfRange
                                           : (wasActive != (code == CAN_BoardStateWrong))) {
                Fail("CAN_ActiveBoard returned %u", code);
            }
            if (b < boardTable.boardCount && !wasActive) {
                for (uint8_t p = 0; p < PortSlots; ++p) {
                    ResetStamps(b, p);
                }
            }
            refused = code == CAN_BoardOutOfRange || code == CAN_BoardStateWrong;
            break;
        }
        case BoardIsActive: {
            const uint16_t code = CAN_BoardIsActive(board);
            const uint16_t expected = b >= boardTable.boardCount ? 3 : boardTable.entries[b].active;
            if (code != expected) {
                Fail("CAN_BoardIsActive returned %u, expected %u", code, expected);
            }
            refused = true;
            break;
        }
        case Exit:
            CAN_Exit(board);
            refused = true;
            break;
        case CloseBoard: {
            const bool wasActive = b < boardTable.boardCount && boardTable.entries[b].active != 0;
            const uint16_t code = CAN_CloseBoard(board);
            CheckCode(RowOf("CloseBoard"), code);
            if (b >= boardTable.boardCount ? code != CAN_BoardOutOfRange
                                           : (!wasActive && code != CAN_Success)) {
                Fail("CAN_CloseBoard returned %u", code);
            }
            refused = code == CAN_BoardOutOfRange || !wasActive;
            break;
        }
        case Reset: {
            takePort();
            BeforePortCall(board, port);
            const uint16_t code = CAN_Reset(board, port);
            CheckCode(RowOf("Reset"), code);
            frame(true, code);
            break;
        }
        case Init: {
            takePort();
            BeforePortCall(board, port);
            const uint16_t code = CAN_Init(board, port);
            CheckCode(RowOf("Init"), code);
            frame(true, code);
            break;
        }
        case ConfigWithoutStruct:
        case Config: {
            takePort();
            BeforePortCall(board, port);
            const uint32_t code32 = in_.ConsumeIntegral<uint32_t>();
            const uint32_t mask32 = in_.ConsumeBool() ? 0xFFFFFFFF : in_.ConsumeIntegral<uint32_t>();
            const uint32_t baud = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint32_t>(0, 9)
                                                    : in_.ConsumeIntegral<uint32_t>();
            const uint32_t btr0 = in_.ConsumeIntegral<uint32_t>();
            const uint32_t btr1 = in_.ConsumeIntegral<uint32_t>();
            uint16_t code = 0;
            if (which == Config) {
                auto record = std::make_unique<CanPortConfig>();
                record->acceptanceCode = code32;
                record->acceptanceMask = mask32;
                record->baudIndex = static_cast<uint8_t>(baud);
                record->btr0 = static_cast<uint8_t>(btr0);
                record->btr1 = static_cast<uint8_t>(btr1);
                record->reserved = Sentinel;
                code = CAN_Config(board, port, record.get());
            } else {
                code = CAN_ConfigWithoutStruct(board, port, code32, mask32, baud, btr0, btr1);
            }
            CheckCode(RowOf(which == Config ? "Config" : "ConfigWithoutStruct"), code);
            frame(true, code);
            if (code == CAN_Success && static_cast<uint8_t>(baud) > 8) {
                Fail("a baud index of %u was taken", static_cast<uint8_t>(baud));
            }
            break;
        }
        case Status: {
            takePort();
            Out<uint8_t> status;
            const uint16_t code = CAN_Status(board, port, status.get());
            CheckCode(RowOf("Status"), code);
            frame(true, code);
            if (code != CAN_Success && !status.Untouched()) {
                Fail("CAN_Status wrote its output on failure");
            }
            break;
        }
        case InputByte:
        case OutputByte: {
            takePort();
            const uint32_t offset = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint32_t>(0, 130)
                                                      : in_.ConsumeIntegral<uint32_t>();
            const bool bad =
                ExpectedFrame(board, port, true) != CAN_Success || static_cast<uint16_t>(offset) > 127;
            // Raw writes may set anything but the registers that would make the board
            // interrupt without end when a test fault also holds (see StickRegister).
            if (which == InputByte) {
                const uint8_t value = CAN_InputByte(board, port, offset);
                if (bad && value != 0) {
                    Fail("CAN_InputByte returned %u for a refused call", value);
                }
            } else {
                CAN_OutputByte(board, port, offset, in_.ConsumeIntegral<uint32_t>());
            }
            refused = bad;
            break;
        }
        case ClearDataOverrun: {
            takePort();
            const uint16_t code = CAN_ClearDataOverrun(board, port);
            CheckCode(RowOf("ClearDataOverrun"), code);
            frame(true, code);
            break;
        }
        case SendWithoutStruct:
        case SendMsg: {
            takePort();
            const uint32_t extended = Flag();
            const uint32_t id = in_.ConsumeIntegral<uint32_t>();
            const uint32_t rtr = Flag();
            const uint32_t length = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint32_t>(0, 9)
                                                      : in_.ConsumeIntegral<uint32_t>();
            uint16_t code = 0;
            if (which == SendMsg) {
                auto packet = std::make_unique<CanPacket>();
                std::memset(packet.get(), Sentinel, sizeof(CanPacket));
                packet->extended = static_cast<uint8_t>(extended);
                packet->id = id;
                packet->rtr = static_cast<uint8_t>(rtr);
                packet->length = static_cast<uint8_t>(length);
                code = CAN_SendMsg(board, port, packet.get());
            } else {
                // Exactly the bytes the send may read: any read beyond is caught.
                const size_t n = std::min<size_t>(static_cast<uint8_t>(length), MaxDataBytes);
                std::unique_ptr<uint8_t[]> data(new uint8_t[n]);
                std::memset(data.get(), Sentinel, n);
                code = CAN_SendWithoutStruct(board, port, extended, id, rtr, length, data.get());
            }
            CheckCode(RowOf(which == SendMsg ? "SendMsg" : "SendWithoutStruct"), code);
            frame(true, code);
            break;
        }
        case ReceiveWithoutStruct: {
            takePort();
            Out<uint8_t> extended, rtr, length;
            Out<uint32_t> id, high, low;
            Out<std::array<uint8_t, MaxDataBytes>> data;
            const uint16_t code =
                CAN_ReceiveWithoutStruct(board, port, extended.get(), id.get(), rtr.get(), length.get(),
                                         data.get()->data(), high.get(), low.get());
            CheckCode(RowOf("ReceiveWithoutStruct"), code);
            frame(true, code);
            if (code != CAN_Success) {
                if (!extended.Untouched() || !rtr.Untouched() || !length.Untouched() || !id.Untouched() ||
                    !high.Untouched() || !low.Untouched() || !data.Untouched()) {
                    Fail("CAN_ReceiveWithoutStruct wrote an output with result %u", code);
                }
            } else {
                const uint8_t n = *length.get();
                if (n <= MaxDataBytes && !Untouched(data.get()->data() + n, MaxDataBytes - n)) {
                    Fail("CAN_ReceiveWithoutStruct wrote data beyond the frame's length");
                }
                delivered = Frame{*extended.get(), *id.get(), *rtr.get(), n,
                                  (static_cast<uint64_t>(*high.get()) << 32) | *low.get()};
            }
            break;
        }
        case ReceiveMsg: {
            takePort();
            Out<CanPacket> packet;
            const uint16_t code = CAN_ReceiveMsg(board, port, packet.get());
            CheckCode(RowOf("ReceiveMsg"), code);
            frame(true, code);
            const CanPacket& got = *packet.get();
            if (code != CAN_Success) {
                if (!packet.Untouched()) {
                    Fail("CAN_ReceiveMsg wrote the packet with result %u", code);
                }
            } else {
                if (!Untouched(got.reserved0, sizeof got.reserved0) ||
                    !Untouched(got.reserved1, sizeof got.reserved1) ||
                    (got.length <= MaxDataBytes &&
                     !Untouched(got.data + got.length, MaxDataBytes - got.length))) {
                    Fail("CAN_ReceiveMsg wrote bytes outside the frame's fields");
                }
                delivered = Frame{got.extended, got.id, got.rtr, got.length, got.timestamp};
            }
            break;
        }
        case RxMsgCount: {
            takePort();
            const uint16_t count = CAN_RxMsgCount(board, port);
            const bool bad = ExpectedFrame(board, port, true) != CAN_Success;
            if ((bad && count != 0) || count > RingSize - 1) {
                Fail("CAN_RxMsgCount returned %u", count);
            }
            refused = bad;
            break;
        }
        case ClearSoftBuffer: {
            takePort();
            const uint16_t code = CAN_ClearSoftBuffer(board, port);
            CheckCode(RowOf("ClearSoftBuffer"), code);
            frame(true, code);
            break;
        }
        case InstallIrq: {
            const uint16_t code = CAN_InstallIrq(board);
            CheckCode(RowOf("InstallIrq"), code);
            frame(false, code);
            if (!refused && (boardTable.entries[b].irqInstalled == 1) != (code == CAN_Success)) {
                Fail("CAN_InstallIrq returned %u with irqInstalled %u", code,
                     boardTable.entries[b].irqInstalled);
            }
            break;
        }
        case RemoveIrq: {
            const uint16_t code = CAN_RemoveIrq(board);
            CheckCode(RowOf("RemoveIrq"), code);
            frame(false, code);
            if (!refused && (boardTable.entries[b].irqInstalled == 0) != (code == CAN_Success)) {
                Fail("CAN_RemoveIrq returned %u with irqInstalled %u", code,
                     boardTable.entries[b].irqInstalled);
            }
            break;
        }
        case IrqStatus: {
            Out<uint8_t> installed;
            const uint16_t code = CAN_IrqStatus(board, installed.get());
            CheckCode(RowOf("IrqStatus"), code);
            frame(false, code);
            if (code == CAN_Success ? *installed.get() > 1 : !installed.Untouched()) {
                Fail("CAN_IrqStatus output %u with result %u", *installed.get(), code);
            }
            break;
        }
        case EnableRxIrq:
        case DisableRxIrq: {
            takePort();
            const bool enable = which == EnableRxIrq;
            const uint16_t code = enable ? CAN_EnableRxIrq(board, port) : CAN_DisableRxIrq(board, port);
            CheckCode(RowOf(enable ? "EnableRxIrq" : "DisableRxIrq"), code);
            frame(true, code);
            break;
        }
        case RxIrqStatus: {
            takePort();
            Out<uint8_t> enabled;
            const uint16_t code = CAN_RxIrqStatus(board, port, enabled.get());
            CheckCode(RowOf("RxIrqStatus"), code);
            frame(true, code);
            if (code == CAN_Success ? *enabled.get() > 1 : !enabled.Untouched()) {
                Fail("CAN_RxIrqStatus output %u with result %u", *enabled.get(), code);
            }
            break;
        }
        default:
            break;
    }
    if (refused && !machine_->AccessLog().empty()) {
        Fail("export %u made %zu register accesses although its checks refused the call", which,
             machine_->AccessLog().size());
    }
    // A receive that released the controller's buffer itself took a polled frame; one
    // that did not took it from the ring.
    const bool polled = ParseLog();
    if (delivered) {
        Delivered(b, static_cast<uint8_t>(port), delivered->extended, delivered->id, delivered->rtr,
                  delivered->length, delivered->stamp, polled);
    }
}

// The road to ring reception in one step, as a client takes it: activate, configure
// at 1 Mbit/s accepting everything, install the routine, enable the port's receive
// interrupt. Each call may still fail under the faults in force.
void Bench::BringUp() {
    const uint32_t board = in_.ConsumeIntegralInRange<uint32_t>(0, boardTable.boardCount);
    const uint32_t port = in_.ConsumeIntegralInRange<uint32_t>(1, 4);
    BringUpPort(board, port);
}

void Bench::BringUpPort(uint32_t board, uint32_t port) {
    Trace("bring up board %u port %u", board, port);
    figures.calls += 4;
    const uint8_t b = static_cast<uint8_t>(board);
    if (b < boardTable.boardCount && boardTable.entries[b].active == 0) {
        for (uint8_t p = 0; p < PortSlots; ++p) {
            ResetStamps(b, p);
        }
    }
    CheckCode(RowOf("ActiveBoard"), CAN_ActiveBoard(board));
    BeforePortCall(board, port);
    CheckCode(RowOf("ConfigWithoutStruct"), CAN_ConfigWithoutStruct(board, port, 0, 0xFFFFFFFF, 8, 0, 0));
    CheckCode(RowOf("InstallIrq"), CAN_InstallIrq(board));
    BeforePortCall(board, port);
    CheckCode(RowOf("EnableRxIrq"), CAN_EnableRxIrq(board, port));
    ParseLog();
}

// A frame arrives at a controller, as if from the bus.
void Bench::Arrive() {
    if (boards_.empty()) {
        return;
    }
    Placed& p = boards_[in_.ConsumeIntegralInRange<size_t>(0, boards_.size() - 1)];
    if (p.board->Ports() == 0) {
        return;
    }
    sim::CanFrame frame;
    frame.extended = in_.ConsumeBool();
    frame.id = in_.ConsumeIntegral<uint32_t>() & (frame.extended ? MaxExtId : MaxStdId);
    frame.rtr = in_.ConsumeIntegralInRange<int>(0, 7) == 0;
    frame.dlc = in_.ConsumeIntegralInRange<uint8_t>(0, 15);
    for (uint8_t& byte : frame.data) {
        byte = in_.ConsumeIntegral<uint8_t>();
    }
    const int port = in_.ConsumeIntegralInRange<int>(1, p.board->Ports());
    Trace("arrive port %d id 0x%x dlc %u", port, frame.id, frame.dlc);
    const uint32_t copies = in_.ConsumeIntegralInRange<uint32_t>(1, 4);
    for (uint32_t n = 0; n < copies; ++n) {
        {
            std::lock_guard lock(machine_->Lock());
            p.board->Controller(port).InjectFrame(frame);
        }
        machine_->PollInterrupts();
    }
    ParseLog();
}

// The peer on the bus queues a burst; it goes out as time passes.
void Bench::PeerSends() {
    const uint32_t count = in_.ConsumeIntegralInRange<uint32_t>(1, 8);
    const sim::Nanos start = machine_->Now() + in_.ConsumeIntegralInRange<sim::Nanos>(0, 200'000);
    for (uint32_t n = 0; n < count; ++n) {
        sim::CanFrame frame;
        frame.extended = in_.ConsumeBool();
        frame.id = in_.ConsumeIntegral<uint32_t>() & (frame.extended ? MaxExtId : MaxStdId);
        frame.dlc = in_.ConsumeIntegralInRange<uint8_t>(0, 8);
        peer_->Send(start, frame);
        Trace("peer sends id 0x%x at %llu", frame.id, static_cast<unsigned long long>(start));
    }
}

void Bench::Advance() {
    const sim::Nanos delta = in_.ConsumeIntegralInRange<sim::Nanos>(0, MaxAdvance);
    Trace("advance %llu ns from %llu", static_cast<unsigned long long>(delta),
          static_cast<unsigned long long>(machine_->Now()));
    machine_->Advance(delta);
    ParseLog();
}

void Bench::ToggleFault() {
    sim::MachineFaults& f = machine_->Faults();
    const int kind = in_.ConsumeIntegralInRange<int>(0, 5);
    Trace("toggle fault %d", kind);
    if (kind <= 2 && !addressPool_.empty()) {
        std::set<uint64_t>& set = kind == 0 ? f.translateFails : kind == 1 ? f.mapFails : f.unmapFails;
        const uint64_t address = addressPool_[in_.ConsumeIntegralInRange<size_t>(0, addressPool_.size() - 1)];
        if (set.erase(address) == 0) {
            set.insert(address);
            ++figures.faults;
        }
    } else if (kind == 3) {
        f.attachRefused = !f.attachRefused;
        figures.faults += f.attachRefused ? 1 : 0;
    } else if (kind == 4) {
        f.releaseRefused = !f.releaseRefused;
        figures.faults += f.releaseRefused ? 1 : 0;
        releaseEverRefused_ = releaseEverRefused_ || f.releaseRefused;
    } else {
        f = sim::MachineFaults{};
    }
}

// A register that will not take a value. The command and interrupt registers are left
// alone: a controller that cannot release its receive buffer or clear its interrupt
// keeps the board's level-triggered line up for ever, which no driver can answer.
void Bench::StickRegister() {
    if (boards_.empty()) {
        return;
    }
    Placed& p = boards_[in_.ConsumeIntegralInRange<size_t>(0, boards_.size() - 1)];
    std::lock_guard lock(machine_->Lock());
    const int what = in_.ConsumeIntegralInRange<int>(0, 7);
    Trace("stick kind %d", what);
    if (what == 0) {
        for (int port = 1; port <= p.board->Ports(); ++port) {
            p.board->Controller(port).UnstickAll();
        }
        p.board->Bridge().UnstickIntcsr();
        return;
    }
    ++figures.faults;
    if (what == 1) {
        static constexpr uint32_t Values[] = {reg::INTCSR_BOARD_OFF, reg::INTCSR_BOARD_ON,
                                              reg::INTCSR_LINTI1_ENABLE};
        if (in_.ConsumeBool()) {
            const uint32_t value = Values[in_.ConsumeIntegralInRange<size_t>(0, 2)];
            Trace("stick INTCSR reading 0x%x", value);
            p.board->Bridge().StickIntcsr(value);
        } else {
            p.board->Bridge().StickIntcsr();
        }
        return;
    }
    if (p.board->Ports() == 0) {
        return;
    }
    static constexpr uint32_t Offsets[] = {reg::MOD,        reg::SR,       reg::IER,  reg::BTR0,
                                           reg::BTR1,       reg::OCR,      reg::RBSA, reg::CDR,
                                           reg::ACR0,       reg::ACR0 + 3, reg::AMR0, reg::AMR0 + 2,
                                           reg::FRAME_INFO, reg::FRAME_ID, reg::RMC};
    const uint32_t offset = Offsets[in_.ConsumeIntegralInRange<size_t>(0, std::size(Offsets) - 1)];
    Trace("stick controller register %u", offset);
    std::optional<uint8_t> readsAs;
    if (in_.ConsumeBool()) {
        readsAs = in_.ConsumeIntegral<uint8_t>();
    }
    p.board->Controller(in_.ConsumeIntegralInRange<int>(1, p.board->Ports())).StickRegister(offset, readsAs);
}

// A flood of frames at one controller, each taken by the routine as it comes (or left
// to overrun the controller when no routine serves it): enough to fill a ring, drop
// its oldest frames and carry its indices past the end.
void Bench::Flood() {
    if (boards_.empty()) {
        return;
    }
    Placed& p = boards_[in_.ConsumeIntegralInRange<size_t>(0, boards_.size() - 1)];
    if (p.board->Ports() == 0) {
        return;
    }
    const int port = in_.ConsumeIntegralInRange<int>(1, p.board->Ports());
    const uint32_t count = in_.ConsumeIntegralInRange<uint32_t>(MinFlood, MaxFlood);
    sim::CanFrame frame;
    frame.extended = in_.ConsumeBool();
    frame.id = in_.ConsumeIntegral<uint32_t>() & (frame.extended ? MaxExtId : MaxStdId);
    frame.dlc = in_.ConsumeIntegralInRange<uint8_t>(0, 8);
    Trace("flood port %d with %u frames", port, count);
    for (uint32_t n = 0; n < count; ++n) {
        frame.data[0] = static_cast<uint8_t>(n);
        {
            std::lock_guard lock(machine_->Lock());
            p.board->Controller(port).InjectFrame(frame);
        }
        machine_->PollInterrupts();
    }
    ParseLog();
}

// The bridge's local interrupt input pulses: the attached routine runs whether the
// board is open, closing or closed, and whatever its controllers hold.
void Bench::PulseInterrupt() {
    if (boards_.empty()) {
        return;
    }
    Placed& p = boards_[in_.ConsumeIntegralInRange<size_t>(0, boards_.size() - 1)];
    const uint32_t looks = in_.ConsumeIntegralInRange<uint32_t>(1, MaxPulseLooks);
    const bool thenClose = in_.ConsumeBool();
    Trace("pulse %u looks%s", looks, thenClose ? ", then a close" : "");
    ++figures.pulses;
    p.pulse->Fire(looks);
    if (thenClose) {
        // The pulse is taken at the close's first register access, after it has shut
        // the gate (when its release was refused, the bridge is still on): the routine
        // must leave without touching the board and without staying counted.
        const uint32_t board = in_.ConsumeIntegralInRange<uint32_t>(0, boardTable.boardCount);
        ++figures.calls;
        CheckCode(RowOf("CloseBoard"), CAN_CloseBoard(board));
    }
    machine_->PollInterrupts();
    ParseLog();
}

// The controller behind a board entry's port, when one device is reached through it.
sim::Sja1000* Bench::ControllerOf(uint8_t board, uint8_t port) {
    for (Placed& placed : boards_) {
        for (int n = 1; n <= placed.board->Ports(); ++n) {
            // The window's device (port 1's also holds the port reset register).
            const auto it = attribution_.find(&placed.board->PortDevice(n));
            if (it != attribution_.end() && !it->second.shared && it->second.board == board &&
                it->second.port == port) {
                return &placed.board->Controller(n);
            }
        }
    }
    return nullptr;
}

// The receive interrupt switched on or off on a port whose interrupt enable register
// will not take the value: the switch reports 12 or 13 and leaves rxIrqEnabled alone.
void Bench::SwitchWithStuckIer() {
    if (boardTable.boardCount == 0) {
        return;
    }
    const auto b = in_.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(boardTable.boardCount - 1));
    const BoardEntry& e = boardTable.entries[b];
    if (e.portCount == 0) {
        return;
    }
    const auto port =
        in_.ConsumeIntegralInRange<uint8_t>(1, static_cast<uint8_t>(std::min<uint32_t>(e.portCount, 4)));
    sim::Sja1000* controller = ControllerOf(b, port);
    if (controller == nullptr) {
        return;
    }
    // Most often on a port in service, where the switch gets as far as the register.
    if (in_.ConsumeBool()) {
        BringUpPort(b, port);
    }
    const bool enable = in_.ConsumeBool();
    // Held at its value, or read as one that shows the switch still to be made (so
    // the switch tries, and its write is not confirmed).
    std::optional<uint8_t> readsAs;
    if (in_.ConsumeBool()) {
        const uint8_t value = in_.ConsumeIntegral<uint8_t>();
        readsAs =
            enable ? static_cast<uint8_t>(value & ~reg::IER_RIE) : static_cast<uint8_t>(value | reg::IER_RIE);
    }
    {
        std::lock_guard lock(machine_->Lock());
        controller->StickRegister(reg::IER, readsAs);
    }
    ++figures.faults;
    const uint8_t before = e.rxIrqEnabled[port];
    if (e.portReady[port] == 0) {
        BeforePortCall(b, port);
    }
    ++figures.calls;
    machine_->ClearAccessLog();
    const uint16_t code = enable ? CAN_EnableRxIrq(b, port) : CAN_DisableRxIrq(b, port);
    Trace("switch rx irq %d on board %u port %u with IER stuck -> %u", enable, b, port, code);
    CheckCode("CAN_EnableRxIrq/CAN_DisableRxIrq", code,
              {CAN_Success, CAN_BoardStateWrong, CAN_PortInitFailed,
               enable ? uint16_t{CAN_RxIrqOnFailed} : uint16_t{CAN_RxIrqOffFailed}});
    if (code != CAN_Success && e.rxIrqEnabled[port] != before && code != CAN_PortInitFailed) {
        Fail("a failed receive interrupt switch changed rxIrqEnabled from %u to %u", before,
             e.rxIrqEnabled[port]);
    }
    {
        std::lock_guard lock(machine_->Lock());
        controller->UnstickAll();
    }
    ParseLog();
}

// A close or removal while a routine call of the board is inside, as when the routine
// runs on another processor: the call is counted in isrBusy as the routine counts
// itself on entry. The close or removal waits up to its limit, then must give up with
// every window of the board still mapped and the board in service; once the call has
// left, everything goes on as before.
void Bench::CloseWithRoutineInside() {
    if (boardTable.boardCount == 0) {
        return;
    }
    const auto b = in_.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(boardTable.boardCount - 1));
    BoardEntry& e = boardTable.entries[b];
    if (e.active == 0 || e.windowsLive == 0) {
        return;  // a routine call finds the gate shut and leaves at once
    }
    std::atomic_ref<uint32_t> busy(e.isrBusy);
    busy.fetch_add(1, std::memory_order_seq_cst);
    const bool close = in_.ConsumeBool();
    const uint32_t mapped = machine_->LiveMappings();
    const uint8_t installed = e.irqInstalled;
    ++figures.busyCloses;
    ++figures.calls;
    const uint16_t code = close ? CAN_CloseBoard(b) : CAN_RemoveIrq(b);
    Trace("%s board %u with a routine call inside -> %u", close ? "close" : "remove", b, code);
    if (close) {
        CheckCode("CAN_CloseBoard", code, {CAN_Success, CAN_WindowMapFailed});
        // Its windows could still be in use: not one may go, and the board stays open.
        if (code == CAN_Success || machine_->LiveMappings() != mapped || e.active != 1 ||
            e.windowsLive != 1) {
            Fail("a close with a routine call inside returned %u, left %u of %u mappings, active %u, gate %u",
                 code, machine_->LiveMappings(), mapped, e.active, e.windowsLive);
        }
    } else {
        CheckCode("CAN_RemoveIrq", code, {CAN_Success, CAN_IrqAttachFailed, CAN_IrqDetachFailed});
        if (installed == 1 && code == CAN_Success) {
            Fail("a removal with a routine call inside confirmed the bridge off");
        }
        if (machine_->LiveMappings() != mapped) {
            Fail("a removal unmapped a window");
        }
    }
    busy.fetch_sub(1, std::memory_order_release);
    ParseLog();
}

// ---- Invariants -----------------------------------------------------------------------

void Bench::CheckInvariants() {
    uint64_t accounted = 0;
    uint32_t attached = 0;
    for (uint8_t b = 0; b < MaxBoards; ++b) {
        BoardEntry& e = boardTable.entries[b];
        attached += e.irqAttached != 0 ? 1 : 0;
        if (b >= boardTable.boardCount &&
            (e.active != 0 || e.portCount != 0 || e.boardNo != vorncan::NoBoard)) {
            Fail("entry %u beyond the boards found was written", b);
        }
        if (e.active > 1 || e.irqInstalled > 1) {
            Fail("board %u: active %u, irqInstalled %u", b, e.active, e.irqInstalled);
        }
        // Every routine call has returned: none may still count as inside.
        if (e.isrBusy != 0) {
            Fail("board %u: isrBusy %u with no routine call running", b, e.isrBusy);
        }
        for (uint8_t p = 0; p < PortSlots; ++p) {
            const vorncan::RingPos pos = vorncan::UnpackRingPos(vorncan::LoadRingPos(e, p));
            if (pos.ringIn >= RingSize || pos.ringOut >= RingSize) {
                Fail("board %u port %u: ringIn %u, ringOut %u", b, p, pos.ringIn, pos.ringOut);
            }
            const uint16_t fill = vorncan::RingFill(pos);
            if (fill > RingSize - 1) {
                Fail("board %u port %u holds %u frames", b, p, fill);
            }
            if (e.portReady[p] > 1 || e.rxIrqEnabled[p] > 1) {
                Fail("board %u port %u: portReady %u, rxIrqEnabled %u", b, p, e.portReady[p],
                     e.rxIrqEnabled[p]);
            }
            const uint64_t out = popped_[b][p] + e.ringDropped[p] + e.ringCleared[p] + fill;
            accounted += out;
            if (!sharedPort_[b][p] && out != pushed_[b][p]) {
                Fail(
                    "board %u port %u: %llu frames pushed, but %llu delivered + %u dropped + %u cleared + %u "
                    "in the "
                    "ring",
                    b, p, static_cast<unsigned long long>(pushed_[b][p]),
                    static_cast<unsigned long long>(popped_[b][p]), e.ringDropped[p], e.ringCleared[p], fill);
            }
        }
    }
    uint64_t pushedTotal = pushedShared_;
    for (auto& board : pushed_) {
        for (const uint64_t n : board) {
            pushedTotal += n;
        }
    }
    if (accounted != pushedTotal && tracing) {
        for (uint8_t b = 0; b < MaxBoards; ++b) {
            BoardEntry& e = boardTable.entries[b];
            for (uint8_t p = 0; p < PortSlots; ++p) {
                const uint16_t fill = vorncan::RingCount(e, p);
                if (pushed_[b][p] + popped_[b][p] + e.ringDropped[p] + e.ringCleared[p] + fill != 0) {
                    Trace(
                        "board %u port %u%s: pushed %llu, delivered %llu, dropped %u, cleared %u, in ring %u",
                        b, p, sharedPort_[b][p] ? " (shared)" : "",
                        static_cast<unsigned long long>(pushed_[b][p]),
                        static_cast<unsigned long long>(popped_[b][p]), e.ringDropped[p], e.ringCleared[p],
                        fill);
                }
            }
        }
    }
    if (accounted != pushedTotal) {
        Fail("%llu frames pushed in all, %llu accounted for", static_cast<unsigned long long>(pushedTotal),
             static_cast<unsigned long long>(accounted));
    }
    if (machine_->LiveAttachments() != attached) {
        Fail("the platform holds %u attachments, the driver knows of %u", machine_->LiveAttachments(),
             attached);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ++figures.inputs;
    FuzzedDataProvider in(data, size);
    Bench bench(in);
    for (size_t step = 0; step < MaxSteps && !bench.Done(); ++step) {
        bench.Step();
    }
    return 0;
}
