#include "sim/machine/machine.h"

#include <algorithm>

namespace sim {

// ---- Time ---------------------------------------------------------------------------

Nanos Machine::NowInSection() {
    std::lock_guard lock(mu_);
    return now_;
}

void Machine::Advance(Nanos delta) {
    // Time moves from event to event, and an interrupt that an event raises is taken
    // before the next event runs, as it would be on the board.
    Nanos target = 0;
    {
        std::lock_guard lock(mu_);
        target = now_ + delta;
    }
    for (;;) {
        bool done = false;
        {
            std::lock_guard lock(mu_);
            if (nextEventAt_ > target || now_ >= target) {
                now_ = std::max(now_, target);
                RunTimedParts();
                done = true;
            } else {
                now_ = std::max(now_, nextEventAt_);
                RunTimedParts();
            }
        }
        if (options_.delivery == InterruptDelivery::Inline) {
            DeliverInline();
        }
        if (done) {
            return;
        }
    }
}

void Machine::Sleep(Nanos delta) {
    if (delta != 0) {
        Advance(delta);
    }
    if (options_.delivery == InterruptDelivery::Thread) {
        mu_.YieldCore();
    }
}

void Machine::AdvanceTo(Nanos when) {
    Nanos delta = 0;
    {
        std::lock_guard lock(mu_);
        delta = when > now_ ? when - now_ : 0;
    }
    Advance(delta);
}

void Machine::AddTimedPart(TimedPart* part) {
    std::lock_guard lock(mu_);
    if (schedule_.Add(part)) {
        Reschedule();
    }
}

void Machine::RemoveTimedPart(TimedPart* part) {
    std::lock_guard lock(mu_);
    schedule_.Remove(part);
    Reschedule();
}

void Machine::NextEventFromSchedule() {
    nextEventAt_ = schedule_.Earliest();
    lines_.MarkChanged();
}

void Machine::Reschedule(TimedPart* part) {
    schedule_.Update(part);
    NextEventFromSchedule();
}

void Machine::Reschedule() {
    schedule_.UpdateAll();
    NextEventFromSchedule();
}

void Machine::RunTimedParts() {
    if (runningParts_) {
        return;
    }
    runningParts_ = true;
    mu_.MarkChange();  // events change the devices' state
    // The earliest part first, each run up to now; parts due at the same time in the
    // order they were added. A part may add or remove parts while it runs.
    while (TimedPart* part = schedule_.DueBy(now_)) {
        part->RunUntil(now_);
        schedule_.Update(part);  // nothing if it took itself out
    }
    NextEventFromSchedule();
    runningParts_ = false;
    lines_.MarkChanged();
    if (options_.delivery == InterruptDelivery::Thread) {
        interruptCv_.notify_all();
    }
}

}  // namespace sim
