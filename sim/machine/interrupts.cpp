#include "sim/machine/machine.h"

#include <string>
#include <thread>

#include "sim/machine/machine_parts.h"

namespace sim {

namespace {
using machine_parts::inRoutine;
}  // namespace

// ---- Interrupts ---------------------------------------------------------------------

RtHandle Machine::Attach(RtInterruptRoutine routine, void* context, uint32_t bus, uint32_t level) {
    RtHandle handle = nullptr;
    {
        std::lock_guard lock(mu_);
        if (faults_.attachRefused || routine == nullptr) {
            return nullptr;
        }
        handle = lines_.Attach(routine, context, bus, level);
        lines_.MarkChanged();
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
    return handle;
}

int32_t Machine::Release(RtHandle handle) {
    std::lock_guard lock(mu_);
    if (faults_.releaseRefused) {
        return 0;
    }
    return lines_.Release(handle) ? 1 : 0;
}

uint32_t Machine::LiveAttachments() {
    std::lock_guard lock(mu_);
    return lines_.LiveAttachments();
}

void Machine::PollInterrupts() {
    {
        std::lock_guard lock(mu_);
        lines_.MarkChanged();
    }
    if (options_.delivery == InterruptDelivery::Inline) {
        DeliverInline();
    } else {
        interruptCv_.notify_all();
    }
}

bool Machine::InterruptPending() {
    if (!lines_.Changed(std::memory_order_relaxed)) {
        return false;
    }
    std::lock_guard lock(mu_);
    if (lines_.AnyAsserted()) {
        return true;
    }
    lines_.ClearChanged();
    return false;
}

bool Machine::TakeInterrupt(RtInterruptRoutine& routine, void*& context) {
    std::lock_guard lock(mu_);
    const InterruptLines::Attachment* next = lines_.NextAsserted();
    if (next == nullptr) {
        lines_.ClearChanged();
        return false;
    }
    routine = next->routine;
    context = next->context;
    lines_.CountCall();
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
            if (!lines_.Changed()) {
                return;
            }
            if (const InterruptLines::Attachment* next = lines_.NextAsserted()) {
                routine = next->routine;
                context = next->context;
            }
            if (routine == nullptr) {
                lines_.ClearChanged();
                return;
            }
            if (calls == StormLimit) {
                BusFault("interrupt storm: the line stayed asserted through " + std::to_string(StormLimit) +
                         " routine calls");
                lines_.ClearChanged();
                return;
            }
            lines_.CountCall();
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
        if (const InterruptLines::Attachment* next = lines_.NextAsserted()) {
            routine = next->routine;
            context = next->context;
        }
        if (routine == nullptr) {
            lines_.ClearChanged();
            interruptThreadIdle_ = true;
            if (stopsWaiting_ != 0) {
                servedCv_.notify_all();
            }
            interruptCv_.wait(lock, [this] { return stopInterruptThread_ || lines_.Changed(); });
            interruptThreadIdle_ = false;
            continue;
        }
        lines_.CountCall();
        lock.unlock();
        inRoutine = true;
        routine(context);
        inRoutine = false;
        std::this_thread::yield();
        lock.lock();
        if (stopsWaiting_ != 0) {
            servedCv_.notify_all();
        }
    }
}

// Inline, the routine already ran at the access that asserted its line, before this
// call; taken, the executor serves the lines at its own stop. On the interrupt thread
// the process waits until that thread finds no line asserted, or has made
// CallsBeforeStop calls meanwhile (a line asserted for good, a storm, ends with the
// stop).
void Machine::ServeInterruptsBeforeStop() {
    if (options_.delivery != InterruptDelivery::Thread) {
        return;
    }
    constexpr uint64_t CallsBeforeStop = 64;
    mu_.CheckNotKeptHere("waiting for the interrupt thread at a stop");
    std::unique_lock lock(mu_);
    const uint64_t calls = lines_.Calls();
    ++stopsWaiting_;
    interruptCv_.notify_all();  // a change marked without a notice is looked at now
    servedCv_.wait(lock, [this, calls] {
        return stopInterruptThread_ || !interruptThread_.joinable() ||
               (interruptThreadIdle_ && !lines_.Changed()) || lines_.Calls() - calls >= CallsBeforeStop;
    });
    --stopsWaiting_;
}

void Machine::StopInterruptThread() {
    {
        std::lock_guard lock(mu_);
        stopInterruptThread_ = true;
    }
    interruptCv_.notify_all();
    // A process waiting at its stop point for the lines to be served ends now: the
    // thread may be inside a routine that never returns, or leave its idle wait
    // without another look at the waiters.
    servedCv_.notify_all();
    if (interruptThread_.joinable()) {
        mu_.CheckNotKeptHere("stopping the interrupt thread");
        interruptThread_.join();
    }
}

}  // namespace sim
