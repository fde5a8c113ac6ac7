#include "sim/machine/machine.h"

#include <algorithm>

namespace sim {

// ---- Time ---------------------------------------------------------------------------

Nanos Machine::Now() {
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
    if (part->scheduleId_ != TimedPart::NotScheduled) {
        return;
    }
    const auto id = static_cast<uint32_t>(partById_.size());
    part->scheduleId_ = id;
    partById_.push_back(part);
    slotOfPart_.push_back(static_cast<uint32_t>(timedParts_.size()));
    timedParts_.push_back(TimedEntry{part->NextEventAt(), id});
    Reschedule();
}

void Machine::RemoveTimedPart(TimedPart* part) {
    std::lock_guard lock(mu_);
    const uint32_t id = part->scheduleId_;
    if (id < partById_.size() && partById_[id] == part) {
        part->scheduleId_ = TimedPart::NotScheduled;
        partById_[id] = nullptr;
        const uint32_t at = slotOfPart_[id];
        const TimedEntry last = timedParts_.back();
        timedParts_.pop_back();
        if (at < timedParts_.size()) {
            SetEntry(at, last);
            PlaceEntry(at);
        }
    }
    Reschedule();
}

// Moves the entry at `at` up or down to where its time puts it.
void Machine::PlaceEntry(size_t at) {
    const TimedEntry entry = timedParts_[at];
    const size_t from = at;
    while (at > 0) {
        const size_t parent = (at - 1) / 2;
        if (!Earlier(entry, timedParts_[parent])) {
            break;
        }
        SetEntry(at, timedParts_[parent]);
        at = parent;
    }
    if (at == from) {
        const size_t count = timedParts_.size();
        for (;;) {
            size_t child = 2 * at + 1;
            if (child >= count) {
                break;
            }
            if (child + 1 < count && Earlier(timedParts_[child + 1], timedParts_[child])) {
                ++child;
            }
            if (!Earlier(timedParts_[child], entry)) {
                break;
            }
            SetEntry(at, timedParts_[child]);
            at = child;
        }
    }
    SetEntry(at, entry);
}

void Machine::NextEventFromEntries() {
    nextEventAt_ = timedParts_.empty() ? UINT64_MAX : timedParts_.front().next;
    linesDirty_ = true;
}

void Machine::Reschedule(TimedPart* part) {
    const uint32_t id = part->scheduleId_;
    if (id < partById_.size() && partById_[id] == part) {
        const uint32_t at = slotOfPart_[id];
        const Nanos next = part->NextEventAt();
        if (timedParts_[at].next != next) {
            timedParts_[at].next = next;
            PlaceEntry(at);
        }
    }
    NextEventFromEntries();
}

void Machine::Reschedule() {
    for (TimedEntry& entry : timedParts_) {
        entry.next = partById_[entry.id]->NextEventAt();
    }
    // A sorted array is a heap.
    std::sort(timedParts_.begin(), timedParts_.end(), Earlier);
    for (size_t at = 0; at < timedParts_.size(); ++at) {
        slotOfPart_[timedParts_[at].id] = static_cast<uint32_t>(at);
    }
    NextEventFromEntries();
}

void Machine::RunTimedParts() {
    if (runningParts_) {
        return;
    }
    runningParts_ = true;
    mu_.MarkChange();  // events change the devices' state
    // The earliest part first, each run up to now; parts due at the same time in the
    // order they were added. A part may add or remove parts while it runs.
    while (!timedParts_.empty() && timedParts_.front().next <= now_) {
        const uint32_t id = timedParts_.front().id;
        TimedPart* part = partById_[id];
        part->RunUntil(now_);
        if (partById_[id] == part) {
            const uint32_t at = slotOfPart_[id];
            timedParts_[at].next = part->NextEventAt();
            PlaceEntry(at);
        }
    }
    NextEventFromEntries();
    runningParts_ = false;
    linesDirty_ = true;
    if (options_.delivery == InterruptDelivery::Thread) {
        interruptCv_.notify_all();
    }
}

}  // namespace sim
