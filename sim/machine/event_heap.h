// The machine's schedule: the timed parts with their next events as they last told
// them, in a binary heap ordered by that time and then by when the part was added. The
// earliest is at the top, and a part whose next event changed moves in as many steps as
// the heap has levels, however many buses there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/machine/device.h"

namespace sim {

class EventHeap {
  public:
    // Adds a part with its next event as it tells it now; false if it is in already.
    bool Add(TimedPart* part);
    // Takes a part out; false if it was not in.
    bool Remove(TimedPart* part);
    // Asks a part for its next event and moves it where that puts it (nothing for a part
    // that is not in).
    void Update(TimedPart* part) {
        if (!Holds(part)) {
            return;
        }
        const uint32_t at = slotOfPart_[part->scheduleId_];
        const Nanos next = part->NextEventAt();
        if (entries_[at].next != next) {
            entries_[at].next = next;
            Place(at);
        }
    }
    // Asks every part for its next event and orders them all again.
    void UpdateAll();
    // The earliest next event (UINT64_MAX: none).
    Nanos Earliest() const { return entries_.empty() ? UINT64_MAX : entries_.front().next; }
    // The part whose next event is the earliest, if that is at or before `now`; else null.
    TimedPart* DueBy(Nanos now) const {
        return !entries_.empty() && entries_.front().next <= now ? partById_[entries_.front().id] : nullptr;
    }

  private:
    struct Entry {
        Nanos next;
        uint32_t id;  // numbered as added: parts due at the same time run in that order
    };
    static bool Earlier(const Entry& a, const Entry& b) {
        return a.next < b.next || (a.next == b.next && a.id < b.id);
    }
    bool Holds(const TimedPart* part) const {
        return part->scheduleId_ < partById_.size() && partById_[part->scheduleId_] == part;
    }
    void Set(size_t at, const Entry& entry) {
        entries_[at] = entry;
        slotOfPart_[entry.id] = static_cast<uint32_t>(at);
    }
    void Place(size_t at);

    std::vector<Entry> entries_;
    std::vector<TimedPart*> partById_;  // null once removed
    std::vector<uint32_t> slotOfPart_;  // by id: the part's place in entries_
};

}  // namespace sim
