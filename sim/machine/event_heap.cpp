#include "sim/machine/event_heap.h"

#include <algorithm>

namespace sim {

bool EventHeap::Add(TimedPart* part) {
    if (part->scheduleId_ != TimedPart::NotScheduled) {
        return false;
    }
    const auto id = static_cast<uint32_t>(partById_.size());
    part->scheduleId_ = id;
    partById_.push_back(part);
    slotOfPart_.push_back(static_cast<uint32_t>(entries_.size()));
    entries_.push_back(Entry{part->NextEventAt(), id});
    return true;
}

bool EventHeap::Remove(TimedPart* part) {
    if (!Holds(part)) {
        return false;
    }
    const uint32_t id = part->scheduleId_;
    part->scheduleId_ = TimedPart::NotScheduled;
    partById_[id] = nullptr;
    const uint32_t at = slotOfPart_[id];
    const Entry last = entries_.back();
    entries_.pop_back();
    if (at < entries_.size()) {
        Set(at, last);
        Place(at);
    }
    return true;
}

void EventHeap::UpdateAll() {
    for (Entry& entry : entries_) {
        entry.next = partById_[entry.id]->NextEventAt();
    }
    // A sorted array is a heap.
    std::sort(entries_.begin(), entries_.end(), Earlier);
    for (size_t at = 0; at < entries_.size(); ++at) {
        slotOfPart_[entries_[at].id] = static_cast<uint32_t>(at);
    }
}

// Moves the entry at `at` up or down to where its time puts it.
void EventHeap::Place(size_t at) {
    const Entry entry = entries_[at];
    const size_t from = at;
    while (at > 0) {
        const size_t parent = (at - 1) / 2;
        if (!Earlier(entry, entries_[parent])) {
            break;
        }
        Set(at, entries_[parent]);
        at = parent;
    }
    if (at == from) {
        const size_t count = entries_.size();
        for (;;) {
            size_t child = 2 * at + 1;
            if (child >= count) {
                break;
            }
            if (child + 1 < count && Earlier(entries_[child + 1], entries_[child])) {
                ++child;
            }
            if (!Earlier(entries_[child], entry)) {
                break;
            }
            Set(at, entries_[child]);
            at = child;
        }
    }
    Set(at, entry);
}

}  // namespace sim
