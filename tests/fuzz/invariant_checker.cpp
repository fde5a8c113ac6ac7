#include "tests/fuzz/invariant_checker.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "driver/rx_ring.h"
#include "platform/board_regs.h"
#include "tests/fuzz/fuzz_report.h"

namespace vornfuzz {
namespace {

namespace reg = vorncan::reg;
using vorncan::BoardEntry;
using vorncan::boardTable;
using vorncan::MaxBoards;
using vorncan::PortSlots;
using vorncan::RingSize;
using vorntest::CallView;
using vorntest::ExportRow;

}  // namespace

InvariantChecker::InvariantChecker(FuzzMachine& rig) : rig_(rig) {
    Attribute();
}

// Which board entry and port each controller device is reached through (a device that
// two windows reach is only counted in the total).
void InvariantChecker::Attribute() {
    std::map<const sim::Device*, std::vector<std::pair<uint8_t, uint8_t>>> reached;
    for (uint8_t b = 0; b < boardTable.boardCount; ++b) {
        BoardEntry& e = boardTable.entries[b];
        for (uint8_t w = 1; w <= e.portCount && w < PortSlots; ++w) {
            for (Placed& p : rig_.boards) {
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

// Walks the access log since the last walk. The routine's accesses are contiguous
// (inline delivery) and framed by its INTCSR := 0 and INTCSR := 0x41; each release of a
// receive buffer inside such a frame is one push. The remove handshake also writes
// INTCSR := 0 and releases buffers, but then reads INTCSR back, which drops it.
InvariantChecker::LogSummary InvariantChecker::ParseLog() {
    const std::vector<sim::Access> log = rig_.machine->AccessLog();
    if (tracing) {
        for (size_t n = 0; n < log.size() && n < 24; ++n) {
            Trace("    %s%u at %u: 0x%x", log[n].write ? "write" : "read", log[n].width * 8, log[n].offset,
                  log[n].value);
        }
        if (log.size() > 24) {
            Trace("    ... %zu accesses", log.size());
        }
    }
    std::vector<std::vector<const sim::Device*>> open;
    LogSummary summary;
    summary.accesses = log.size();
    for (const sim::Access& a : log) {
        if (a.width == 4 && a.offset == reg::INTCSR) {
            if (a.write && a.value == reg::INTCSR_BOARD_OFF) {
                open.emplace_back();
            } else if (!open.empty() && ((a.write && a.value == reg::INTCSR_BOARD_ON) || !a.write)) {
                if (a.write) {
                    summary.routineRan = true;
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
                summary.clientReleased = true;
            } else {
                open.back().push_back(a.device);
            }
        }
    }
    if (!open.empty()) {
        Fail("an INTCSR sequence was left open");
    }
    rig_.machine->ClearAccessLog();
    return summary;
}

CallView InvariantChecker::Begin(const ExportRow& row, uint32_t boardArg, uint32_t portArg) {
    TakeLog();  // what came before the call is not the call's
    ++figures.calls;
    before_ = vorntest::CaptureTable();
    CallView v = vorntest::StartView(row, before_, boardArg, portArg);
    v.mappingsBefore = rig_.machine->LiveMappings();
    v.attachmentsBefore = rig_.machine->LiveAttachments();
    // A call that starts a port's timestamps afresh (a reset, an initialisation, on the
    // way or not, a configuration, an activation) starts its delivered sequence afresh.
    if (v.refusal == CAN_Success && v.entry != nullptr && row.restarts && row.wholeBoard) {
        if (v.before.active == 0) {
            for (uint64_t& last : lastDelivered_[v.board]) {
                last = 0;
            }
        }
    } else if (v.refusal == CAN_Success && v.port != 0 &&
               (row.restarts || (row.initialises && v.PortBefore().ready == 0))) {
        lastDelivered_[v.board][v.port] = 0;
    }
    return v;
}

void InvariantChecker::End(const ExportRow& row, CallView& v) {
    const LogSummary log = ParseLog();
    v.accesses = log.accesses;
    v.routineRan = log.routineRan;
    v.bufferReleased = log.clientReleased;
    v.mappingsAfter = rig_.machine->LiveMappings();
    v.attachmentsAfter = rig_.machine->LiveAttachments();
    if (v.entry != nullptr) {
        v.after = vorntest::CaptureBoard(boardTable.entries[v.board]);
    }
    const auto name = static_cast<int>(row.name.size());
    Trace("  CAN_%.*s -> %llu", name, row.name.data(), static_cast<unsigned long long>(v.result));
    if (const char* broken = vorntest::BrokenCondition(row, v)) {
        Fail("CAN_%.*s(board 0x%x, port %u) returned %llu: %s", name, row.name.data(), v.boardArg, v.port,
             static_cast<unsigned long long>(v.result), broken);
    }
    for (uint8_t b = 0; b < MaxBoards; ++b) {
        if (b != v.board &&
            !before_.boards[b].SameClientFields(vorntest::CaptureBoard(boardTable.entries[b]))) {
            Fail("CAN_%.*s on board 0x%x changed board %u", name, row.name.data(), v.boardArg, b);
        }
    }
    if (row.output == vorntest::Output::Frame && v.result == CAN_Success) {
        Delivered(v, log.clientReleased);
    }
}

void InvariantChecker::Delivered(const CallView& v, bool polled) {
    ++figures.delivered;
    uint64_t& last = lastDelivered_[v.board][v.port];
    if (v.frame.stamp < last) {
        Fail("board %u port %u: timestamp %llu after %llu", v.board, v.port,
             static_cast<unsigned long long>(v.frame.stamp), static_cast<unsigned long long>(last));
    }
    last = v.frame.stamp;
    // A receive that released the controller's buffer itself took a polled frame; one
    // that did not took it from the ring.
    if (!polled) {
        ++popped_[v.board][v.port];
    }
}

// The controller behind a board entry's port, when one device is reached through it.
sim::Sja1000* InvariantChecker::ControllerOf(uint8_t board, uint8_t port) {
    for (Placed& placed : rig_.boards) {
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

// ---- Invariants -----------------------------------------------------------------------

void InvariantChecker::CheckAfterStep() {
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
    if (rig_.machine->LiveAttachments() != attached) {
        Fail("the platform holds %u attachments, the driver knows of %u", rig_.machine->LiveAttachments(),
             attached);
    }
}

}  // namespace vornfuzz
