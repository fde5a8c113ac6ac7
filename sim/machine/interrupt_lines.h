// The machine's interrupt lines and the routines attached to them: which line a
// function is plugged on, whether an attached line is asserted, and which routine is
// next to run. The machine holds its lock around every call; delivery (inline, on the
// interrupt thread, or taken by an executor) is the machine's.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/rtx.h"
#include "sim/machine/device.h"
#include "sim/machine/pci_slots.h"

namespace sim {

class InterruptLines {
  public:
    struct Attachment {
        RtInterruptRoutine routine;
        void* context;
        uint32_t bus;
        uint32_t level;
        bool live;
        InterruptLineState* line;
        // The functions plugged on the attachment's bus and line, as of slotsVersion,
        // asked one by one on a line that has a function to ask.
        std::vector<PciFunction*> onLine;
        uint64_t slotsVersion = UINT64_MAX;
    };

    explicit InterruptLines(const PciSlots& slots) : slots_(slots) {}
    InterruptLines(const InterruptLines&) = delete;
    InterruptLines& operator=(const InterruptLines&) = delete;
    ~InterruptLines() = default;

    // The state of a bus's line, made on first use (a function keeps a pointer to it).
    InterruptLineState& LineOf(uint32_t bus, uint32_t level);
    RtHandle Attach(RtInterruptRoutine routine, void* context, uint32_t bus, uint32_t level);
    // Whether `handle` was a live attachment; it is released then.
    bool Release(RtHandle handle);
    uint32_t LiveAttachments() const;
    // The next attachment whose line is asserted, the routines of asserted lines taking
    // turns (null: none).
    const Attachment* NextAsserted();
    // Whether any attached line is asserted now.
    bool AnyAsserted();

    // Asserting plus asked functions over all lines: no line can be asserted while it
    // is zero.
    uint32_t Sources() const { return sources_; }

    // The mark that something changed since the lines were last looked at: a write, a
    // bus event, a plug or an attachment sets it; a look that finds nothing to serve
    // clears it. Read without the lock by the access path and the executor.
    bool Changed(std::memory_order order = std::memory_order_seq_cst) const { return changed_.load(order); }
    void MarkChanged() { changed_ = true; }
    void ClearChanged(std::memory_order order = std::memory_order_seq_cst) { changed_.store(false, order); }

    uint64_t Calls() const { return calls_.load(std::memory_order_relaxed); }
    void CountCall() { calls_.fetch_add(1, std::memory_order_relaxed); }

  private:
    bool Asserted(Attachment& attachment);
    bool AskedAsserted(Attachment& attachment);

    const PciSlots& slots_;
    // The lines that a function is plugged on or a routine attached to, by
    // bus << 8 | line (a map: a function keeps a pointer to its line's state).
    std::map<uint32_t, InterruptLineState> lines_;
    uint32_t sources_ = 0;
    std::vector<std::unique_ptr<Attachment>> attachments_;
    size_t next_ = 0;
    std::atomic<bool> changed_{false};
    std::atomic<uint64_t> calls_{0};
};

}  // namespace sim
