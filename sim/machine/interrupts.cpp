#include "sim/machine/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sim/machine/machine_parts.h"

namespace sim {

namespace {
using machine_parts::CheckedLines;
using machine_parts::inRoutine;
}  // namespace

// ---- Interrupts ---------------------------------------------------------------------

RtHandle Machine::Attach(RtInterruptRoutine routine, void* context, uint32_t bus, uint32_t level) {
    {
        std::lock_guard lock(mu_);
        if (faults_.attachRefused || routine == nullptr) {
            return nullptr;
        }
        attachments_.push_back(std::make_unique<Attachment>(
            Attachment{routine, context, bus, level, true, &LineOf(bus, level), {}, UINT64_MAX}));
        linesDirty_ = true;
        if (options_.delivery == InterruptDelivery::Thread && !interruptThread_.joinable()) {
            stopInterruptThread_ = false;
            interruptThread_ = std::thread([this] { InterruptThreadMain(); });
        }
    }
    if (options_.delivery == InterruptDelivery::Inline) {
        DeliverInline();
    } else {
        interruptCv_.notify_all();
    }
    std::lock_guard lock(mu_);
    return attachments_.back().get();
}

int32_t Machine::Release(RtHandle handle) {
    std::lock_guard lock(mu_);
    if (faults_.releaseRefused) {
        return 0;
    }
    for (auto& attachment : attachments_) {
        if (attachment.get() == handle && attachment->live) {
            attachment->live = false;
            return 1;
        }
    }
    return 0;
}

uint32_t Machine::LiveAttachments() {
    std::lock_guard lock(mu_);
    return static_cast<uint32_t>(
        std::count_if(attachments_.begin(), attachments_.end(), [](const auto& a) { return a->live; }));
}

InterruptLineState& Machine::LineOf(uint32_t bus, uint32_t level) {
    InterruptLineState& line = lines_[(bus << 8) | (level & 0xFF)];
    line.sources = &lineSources_;
    return line;
}

// A line whose functions all report their changes is asserted while its count is not
// zero: one look, however many boards there are. A function that must be asked puts
// its line back to asking every function on it, in slot order, as it always was.
bool Machine::LineAsserted(Attachment& attachment) {
    if (!attachment.live) {
        return false;
    }
    const InterruptLineState& line = *attachment.line;
    if (line.polled != 0) [[unlikely]] {
        return LineAskedAsserted(attachment);
    }
#ifndef NDEBUG
    // Builds with checks ask every function as well: a count that disagrees with the
    // chips is a change some chip did not report.
    if (LineAskedAsserted(attachment) != (line.asserting != 0)) {
        std::fprintf(stderr,
                     "vorncan-sim: interrupt line %u of bus %u counts %u asserting sources, "
                     "but its functions say otherwise\n",
                     attachment.level, attachment.bus, line.asserting);
        std::abort();
    }
#endif
    return line.asserting != 0;
}

bool Machine::LineAskedAsserted(Attachment& attachment) {
    if (attachment.slotsVersion != slots_.Version()) {
        attachment.onLine = slots_.OnLine(attachment.bus, attachment.level);
        attachment.slotsVersion = slots_.Version();
    }
    for (PciFunction* fn : attachment.onLine) {
        if (fn->InterruptAsserted()) {
            return true;
        }
    }
    return false;
}

const Machine::Attachment* Machine::NextAsserted() {
    // Routines attached to asserted lines take turns, so boards that share a line are
    // all served, each by its own routine, as the platform calls every routine of a line.
    if (lineSources_ == 0 && !CheckedLines) {
        return nullptr;  // no function asserts a line, and none is to be asked
    }
    const size_t count = attachments_.size();
    for (size_t step = 0; step < count; ++step) {
        const size_t at = (nextAttachment_ + step) % count;
        if (LineAsserted(*attachments_[at])) {
            nextAttachment_ = at + 1;
            return attachments_[at].get();
        }
    }
    return nullptr;
}

void Machine::PollInterrupts() {
    {
        std::lock_guard lock(mu_);
        linesDirty_ = true;
    }
    if (options_.delivery == InterruptDelivery::Inline) {
        DeliverInline();
    } else {
        interruptCv_.notify_all();
    }
}

bool Machine::InterruptPending() {
    if (!linesDirty_.load(std::memory_order_relaxed)) {
        return false;
    }
    std::lock_guard lock(mu_);
    for (const auto& attachment : attachments_) {
        if ((lineSources_ != 0 || CheckedLines) && LineAsserted(*attachment)) {
            return true;
        }
    }
    linesDirty_ = false;
    return false;
}

bool Machine::TakeInterrupt(RtInterruptRoutine& routine, void*& context) {
    std::lock_guard lock(mu_);
    const Attachment* next = NextAsserted();
    if (next == nullptr) {
        linesDirty_ = false;
        return false;
    }
    routine = next->routine;
    context = next->context;
    interruptCalls_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

Nanos Machine::NextEventAt() {
    std::lock_guard lock(mu_);
    return nextEventAt_;
}

void Machine::DeliverInline() {
    // The routine's own accesses come back here; it is never nested in itself.
    if (inRoutine) {
        return;
    }
    constexpr uint32_t StormLimit = 1'000'000;
    for (uint32_t calls = 0;; ++calls) {
        RtInterruptRoutine routine = nullptr;
        void* context = nullptr;
        {
            std::lock_guard lock(mu_);
            if (!linesDirty_) {
                return;
            }
            if (const Attachment* next = NextAsserted()) {
                routine = next->routine;
                context = next->context;
            }
            if (routine == nullptr) {
                linesDirty_ = false;
                return;
            }
            if (calls == StormLimit) {
                BusFault("interrupt storm: the line stayed asserted through " + std::to_string(StormLimit) +
                         " routine calls");
                linesDirty_ = false;
                return;
            }
            interruptCalls_.fetch_add(1, std::memory_order_relaxed);
        }
        inRoutine = true;
        routine(context);
        inRoutine = false;
    }
}

void Machine::InterruptThreadMain() {
    std::unique_lock lock(mu_);
    while (!stopInterruptThread_) {
        RtInterruptRoutine routine = nullptr;
        void* context = nullptr;
        if (const Attachment* next = NextAsserted()) {
            routine = next->routine;
            context = next->context;
        }
        if (routine == nullptr) {
            linesDirty_ = false;
            interruptCv_.wait(lock, [this] { return stopInterruptThread_ || linesDirty_; });
            continue;
        }
        interruptCalls_.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        inRoutine = true;
        routine(context);
        inRoutine = false;
        std::this_thread::yield();
        lock.lock();
    }
}

void Machine::StopInterruptThread() {
    {
        std::lock_guard lock(mu_);
        stopInterruptThread_ = true;
    }
    interruptCv_.notify_all();
    if (interruptThread_.joinable()) {
        mu_.CheckNotKeptHere("stopping the interrupt thread");
        interruptThread_.join();
    }
}

}  // namespace sim
