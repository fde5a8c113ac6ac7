#include "sim/bus/can_bus.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>

#include "sim/bus/disturbance.h"
#include "sim/bus/wire.h"
#include "sim/machine/machine.h"

namespace sim {
namespace {

constexpr Nanos Never = UINT64_MAX;

using frame_bits::AckErrorTailBits;
using frame_bits::AcknowledgedTailBits;
using frame_bits::CrcDelimiterBits;
using frame_bits::ExtendedIdMask;
using frame_bits::ExtensionIdBits;
using frame_bits::ExtensionIdMask;
using frame_bits::StandardIdMask;
using frame_bits::StuffedBitsThroughCrc;
using frame_bits::ToAckSlotEndBits;

// Receivers take a frame at the sixth bit of end of frame, its sender at the last.
constexpr uint32_t SentTailBits =
    CrcDelimiterBits + frame_bits::AckSlotBits + frame_bits::AckDelimiterBits + frame_bits::EndOfFrameBits;
constexpr uint32_t ReceivedTailBits = SentTailBits - 1;

// Arbitration key: the arbitration bits in wire order, most significant first, so the
// lower key is the one that stays dominant longer and wins. A standard frame puts RTR
// where an extended one has SRR (always recessive) and a dominant IDE where the
// extended one has a recessive IDE, so a standard frame beats an extended one with the
// same base identifier. Bits of a standard frame after IDE are not arbitration bits.
constexpr uint32_t KeyBaseShift = 21;
constexpr uint32_t KeyRtrOrSrrBit = 1U << 20;
constexpr uint32_t KeyIdeBit = 1U << 19;
constexpr uint32_t KeyExtensionShift = 1;
constexpr uint32_t KeyExtendedRtrBit = 1U << 0;

uint32_t ArbitrationKey(const CanFrame& frame) {
    if (!frame.extended) {
        return ((frame.id & StandardIdMask) << KeyBaseShift) | (frame.rtr ? KeyRtrOrSrrBit : 0);
    }
    const uint32_t id = frame.id & ExtendedIdMask;
    return ((id >> ExtensionIdBits) << KeyBaseShift) | KeyRtrOrSrrBit | KeyIdeBit |
           ((id & ExtensionIdMask) << KeyExtensionShift) | (frame.rtr ? KeyExtendedRtrBit : 0);
}

// One unacknowledged attempt of a pulled node, on its own wire.
struct AloneAttempt {
    bool active = false;
    CanFrame frame;
    Nanos period = 0;
    Nanos start = 0;
    Nanos end = 0;
    uint32_t stuffedBits = 0;  // of `frame`, kept for its repetitions
    bool ackSeen = false;      // the ACK error has been detected (at the end of the ACK slot)
    // The node shows nothing of its ACK error: the slot is no event of its own but is
    // worked out when the segment next runs, or first when something acts on the node.
    bool quiet = false;
    BusError ackError{};

    Nanos AckAt() const { return start + Nanos{stuffedBits + 2} * period; }
    Nanos NextAt() const { return ackSeen ? end : AckAt(); }
    Nanos NextEventAt() const { return ackSeen || quiet ? end : AckAt(); }
};

// 11 consecutive recessive bits: the bus is free.
constexpr uint32_t BusFreeBits = 11;
// An error-passive transmitter waits this long after its intermission before it
// starts again, unless another node starts first.
constexpr uint32_t SuspendBits = 8;
constexpr uint8_t PassiveLimit = 128;
constexpr uint8_t AckPenalty = 8;

struct Slot {
    CanNode* node = nullptr;  // null: detached while the segment was handling events
    bool connected = true;
    Nanos connectedSince = 0;  // a node that joined mid-frame neither acknowledges nor receives it
    AloneAttempt alone;
    uint32_t freeLeft = 0;  // occurrences of 11 recessive bits still to wait for
    Nanos freeFrom = 0;     // when the present count of recessive bits started
    Nanos suspendUntil = 0;
    // The node's bit period as it last said; asked again after anything that may
    // change it (every node that changes calls Kick).
    mutable Nanos period = 0;
};

// The frame on the shared segment.
struct Transfer {
    enum class Phase { Idle, ToAckSlot, ToEnd };
    Phase phase = Phase::Idle;
    CanNode* sender = nullptr;
    CanFrame frame;
    Nanos period = 0;
    Nanos start = 0;
    Nanos ackAt = 0;  // end of the ACK slot
    Nanos endAt = 0;
    uint32_t stuffedBits = 0;  // start of frame through the CRC sequence
    bool acknowledged = false;
    // Acknowledged as far as the segment can tell before the ACK slot: the frame has
    // no ACK slot event, unless something makes the segment look again first.
    bool foreseen = false;
    // An acknowledged frame nothing disturbs: the receivers take it at the sixth bit
    // of end of frame, the sender at its last.
    Nanos receivedAt = UINT64_MAX;
    Nanos sentAt = UINT64_MAX;
    // Whether a node that must hear of them at their time takes the frame (a timed
    // receiver) or sends it; an instant nobody needs then is no event of its own.
    bool receivedTimed = true;
    bool sentTimed = true;
    bool senderLeft = false;  // the sender entered reset mode after its frame could be seen whole
    BusError ackError{};      // an unacknowledged frame with nobody else on the wire
    // Played bit by bit (a disturbance, or no acknowledgement while others listen).
    bool played = false;
    FrameDisturbance disturbance;
    std::vector<CanNode*> players;
    // The players as the frame found them (their counters at its start), kept so that
    // a replay (a disturbance that comes later, a node that leaves mid-frame) works
    // from the same start.
    std::vector<WireNode> wireNodes;
    bool snapshot = false;
    // What the play tells its nodes, in the order of the bits: the errors, each at the
    // end of the bit where its node detected it; the frame taken by a receiver (at the
    // sixth bit of end of frame) and by the sender (at its last).
    struct Delivery {
        uint32_t bit;
        enum class What : uint8_t { Error, Received, Sent } what;
        size_t index;  // into outcome.errors, or the player
    };
    std::vector<Delivery> deliveries;
    size_t delivered = 0;
    Nanos effectAt = UINT64_MAX;
    WireOutcome outcome;
};

// The end of a clean frame worked out ahead, while it is on the wire: the next frame
// starts at its end (or the bus goes idle there), and nothing the segment's nodes show
// changes there unless they show it of themselves, so the end needs no event of its
// own. The segment works it out when it next runs, with the arbitration as the nodes
// stood before the end (any change before it makes the segment ask again at its
// time), and tells the machine of the next instant that must be an event instead: the
// next frame's first timed instant, or the next planned frame after an idle end.
struct Forecast {
    bool valid = false;
    bool idle = false;           // nothing starts at the end: the bus goes idle
    Nanos at = UINT64_MAX;       // the end of the frame on the wire
    Nanos eventAt = UINT64_MAX;  // the next frame's first instant that is an event
    CanNode* winner = nullptr;
    CanFrame frame;
    Nanos period = 0;
    uint32_t stuffedBits = 0;
    bool receivedTimed = true;
};

bool CountsPassive(CanNode* node) {
    uint8_t tec = 0;
    uint8_t rec = 0;
    return node->ErrorCounters(tec, rec) && (tec >= PassiveLimit || rec >= PassiveLimit);
}

NodeErrorState CountersOf(CanNode* node) {
    NodeErrorState state;
    state.counters = node->ErrorCounters(state.tec, state.rec);
    return state;
}

}  // namespace

struct CanBus::Impl {
    explicit Impl(CanBus& owner) : bus(owner) {}

    CanBus& bus;
    std::vector<Slot> slots;
    std::vector<std::function<void(const BusEvent&)>> observers;
    Transfer transfer;
    Forecast forecast;
    frame_bits::Memo lastBits;
    Nanos checkAt = Never;     // look at every node's pending frame (a kick, a frame's end)
    Nanos readyAt = Never;     // the earliest planned frame not yet looked at
    Nanos aloneNext = Never;   // the earliest end of a pulled node's attempt
    Nanos aloneEvent = Never;  // the same, without the ACK slots that are no event
    Nanos freeNext = Never;    // the earliest end of a wait for the bus to be free
    Nanos eventTime = 0;
    Nanos idleSince = 0;  // the end of the segment's last frame
    bool running = false;
    bool tombstones = false;
    bool everyInstant = false;         // a test's reference: no instant worked out ahead or later
    mutable bool periodsStale = true;  // some node may have changed its bit period
    uint32_t waiting = 0;              // slots that wait for the bus to be free

    Disturbances disturbances;

    Slot* Find(const CanNode* node) {
        for (Slot& slot : slots) {
            if (slot.node == node && node != nullptr) {
                return &slot;
            }
        }
        return nullptr;
    }

    Nanos SegmentEventAt() const {
        switch (transfer.phase) {
            case Transfer::Phase::ToAckSlot:
                return transfer.ackAt;
            case Transfer::Phase::ToEnd:
                return std::min({transfer.endAt, transfer.effectAt, transfer.receivedAt, transfer.sentAt});
            case Transfer::Phase::Idle:
                break;
        }
        return Never;
    }

    // A hold that starts on the idle segment starts bus activity of its own.
    Nanos HoldStartAt() const {
        if (transfer.phase != Transfer::Phase::Idle) {
            return Never;
        }
        return disturbances.HoldStartAt(idleSince);
    }

    // The segment's next instant that is an event for the machine: of a clean frame,
    // only the instants a timed node hears of, and its end unless worked out ahead.
    Nanos ReportedSegmentEventAt() const {
        if (transfer.phase != Transfer::Phase::ToEnd || !transfer.foreseen || everyInstant) {
            return SegmentEventAt();
        }
        Nanos at = forecast.valid ? forecast.eventAt : transfer.endAt;
        if (transfer.receivedTimed) {
            at = std::min(at, transfer.receivedAt);
        }
        if (transfer.sentTimed) {
            at = std::min(at, transfer.sentAt);
        }
        return at;
    }

    Nanos OtherEventsAt(Nanos segment, Nanos alone) const {
        const Nanos next = std::min({segment, alone, checkAt, readyAt});
        if (freeNext == Never && !disturbances.Holds()) [[likely]] {
            return next;
        }
        return std::min({next, freeNext, HoldStartAt()});
    }

    // The next instant the segment has to work out, event or not.
    Nanos NextInstant() const { return OtherEventsAt(SegmentEventAt(), aloneNext); }
    // The next instant the machine has to run the segment for.
    Nanos NextEvent() const { return OtherEventsAt(ReportedSegmentEventAt(), aloneEvent); }

    void CheckAt(Nanos t) { checkAt = std::min(checkAt, t); }

    void RecomputeAloneNext() {
        aloneNext = Never;
        aloneEvent = Never;
        for (const Slot& slot : slots) {
            if (slot.node != nullptr && slot.alone.active) {
                aloneNext = std::min(aloneNext, slot.alone.NextAt());
                aloneEvent = std::min(aloneEvent, slot.alone.NextEventAt());
            }
        }
    }

    // A slot's bit period, 0 for a detached slot.
    Nanos Period(const Slot& slot) const {
        if (periodsStale) [[unlikely]] {
            for (const Slot& each : slots) {
                each.period = each.node != nullptr ? each.node->BitPeriod() : 0;
            }
            periodsStale = false;
        }
        return slot.period;
    }

    Nanos PeriodOf(CanNode* node) {
        const Slot* slot = Find(node);
        return slot != nullptr ? Period(*slot) : node->BitPeriod();
    }

    // A node that takes part in a frame other than as its sender: it may acknowledge
    // it and receives it when it is sent.
    bool ListensTo(const Slot& slot, const CanNode* sender, Nanos start, Nanos period) const {
        return slot.node != nullptr && slot.node != sender && slot.connected && !slot.alone.active &&
               slot.freeLeft == 0 && slot.connectedSince <= start && Period(slot) == period;
    }
    bool Listens(const Slot& slot) const {
        return ListensTo(slot, transfer.sender, transfer.start, transfer.period);
    }

    // Whether the frame on the wire is acknowledged at the end of its ACK slot, asked
    // then (a node that acts on time answers for that time).
    bool AcknowledgedAtSlot() {
        if (!transfer.sender->NeedsAcknowledgement()) {
            return true;  // a sender in self-test mode needs no acknowledgement
        }
        const Nanos now = eventTime;
        eventTime = transfer.ackAt;
        const bool acknowledged = std::any_of(slots.begin(), slots.end(), [this](const Slot& slot) {
            return Listens(slot) && slot.node->Acknowledges();
        });
        eventTime = now;
        return acknowledged;
    }

    // A frame that nothing disturbs and nobody contends, which the nodes would
    // acknowledge as they are now, gets one event, at its end.
    void Foresee(const Forecast* known) {
        if (transfer.played || (known == nullptr && !AcknowledgedAtSlot())) {
            return;
        }
        transfer.foreseen = true;
        transfer.acknowledged = true;
        transfer.phase = Transfer::Phase::ToEnd;
        transfer.endAt = transfer.start + (transfer.stuffedBits + AcknowledgedTailBits) * transfer.period;
        transfer.receivedAt = transfer.start + (transfer.stuffedBits + ReceivedTailBits) * transfer.period;
        transfer.sentAt = transfer.start + (transfer.stuffedBits + SentTailBits) * transfer.period;
        transfer.sentTimed = transfer.sender->Timed();
        transfer.receivedTimed = known != nullptr
                                     ? known->receivedTimed
                                     : std::any_of(slots.begin(), slots.end(), [this](const Slot& slot) {
                                           return Listens(slot) && slot.node->Timed();
                                       });
    }

    // Just before a clean frame's end, with its reception and its sender's end given
    // (the sender's, when nothing needs it at its bit, with the reception): whether
    // the next frame starts at the end, uncontended and foreseen, with every node
    // showing nothing of the change. If so the end waits for the segment's next run.
    void TryForecast() {
        DropForecast();
        if (everyInstant || transfer.phase != Transfer::Phase::ToEnd || !transfer.foreseen ||
            transfer.played || transfer.receivedAt != Never || transfer.senderLeft || !observers.empty() ||
            waiting != 0 || aloneNext != Never || disturbances.Pending() || transfer.disturbance.Any()) {
            return;
        }
        CanNode* const sender = transfer.sender;
        if (transfer.sentAt != Never) {
            if (transfer.sentTimed) {
                return;
            }
            // The sender keeps what it hears stamped with the segment's time.
            const Nanos now = eventTime;
            eventTime = transfer.sentAt;
            transfer.sentAt = Never;
            if (Find(sender) != nullptr) {
                sender->TransmissionDone(true);
            }
            eventTime = now;
        }
        if (Find(sender) == nullptr || CountsPassive(sender)) {
            return;  // an error-passive sender suspends its next attempt
        }
        const Nanos end = transfer.endAt;
        if (checkAt < end || readyAt < end) {
            return;  // looked at again before the end anyway
        }
        const Nanos now = eventTime;
        eventTime = end;
        const bool found = ForecastAt(end);
        eventTime = now;
        forecast.valid = found;
        bus.workedAhead_ = found;
    }

    bool ForecastAt(Nanos end) {
        CanNode* winner = nullptr;
        const CanFrame* pending = nullptr;
        Nanos period = 0;
        for (const Slot& slot : slots) {
            if (slot.node == nullptr) {
                continue;
            }
            if (!slot.connected || slot.freeLeft != 0 || slot.suspendUntil > end) {
                return false;
            }
            const Nanos p = Period(slot);
            const CanFrame* frame = p != 0 ? slot.node->PendingTransmission() : nullptr;
            if (frame != nullptr) {
                if (winner != nullptr) {
                    return false;  // contended: arbitration at its bits
                }
                winner = slot.node;
                pending = frame;
                period = p;
            }
        }
        using Role = CanNode::FrameRole;
        if (winner == nullptr) {
            return ForecastIdle(end);
        }
        bool receivedTimed = false;
        for (const Slot& slot : slots) {
            if (slot.node == nullptr) {
                continue;
            }
            const bool listensAfter = ListensTo(slot, winner, end, period);
            const Role before = slot.node == transfer.sender ? Role::Sends
                                : Listens(slot)              ? Role::Receives
                                                             : Role::None;
            const Role after = slot.node == winner ? Role::Sends : listensAfter ? Role::Receives : Role::None;
            if (slot.node->SeesFrameEdge(before, after)) {
                return false;
            }
            receivedTimed = receivedTimed || (listensAfter && slot.node->Timed());
        }
        const uint32_t stuffed = lastBits.Of(*pending);
        const Nanos ackAt = end + (stuffed + ToAckSlotEndBits) * period;
        if (winner->NeedsAcknowledgement()) {
            eventTime = ackAt;
            const bool acknowledged = std::any_of(slots.begin(), slots.end(), [&](const Slot& slot) {
                return ListensTo(slot, winner, end, period) && slot.node->Acknowledges();
            });
            if (!acknowledged) {
                return false;
            }
        }
        Nanos eventAt = Never;
        if (receivedTimed) {
            eventAt = end + (stuffed + ReceivedTailBits) * period;
        } else if (winner->Timed()) {
            eventAt = end + (stuffed + SentTailBits) * period;
        } else {
            return false;  // nobody needs an instant of the next frame: its end is the event
        }
        forecast.at = end;
        forecast.eventAt = eventAt;
        forecast.winner = winner;
        forecast.frame = *pending;
        forecast.period = period;
        forecast.stuffedBits = stuffed;
        forecast.receivedTimed = receivedTimed;
        forecast.idle = false;
        return true;
    }

    // Nobody sends at the end: the bus goes idle there. The nodes in the frame show it
    // of themselves from the end on; the segment's next event is the next planned frame.
    bool ForecastIdle(Nanos end) {
        using Role = CanNode::FrameRole;
        for (const Slot& slot : slots) {
            if (slot.node == nullptr) {
                continue;
            }
            const Role before = slot.node == transfer.sender ? Role::Sends
                                : Listens(slot)              ? Role::Receives
                                                             : Role::None;
            if (slot.node->SeesFrameEdge(before, Role::None)) {
                return false;
            }
        }
        // What the look at every node's plans at the end will find.
        Nanos planned = Never;
        for (const Slot& slot : slots) {
            if (slot.node != nullptr) {
                const Nanos at = slot.node->NextTransmissionAt();
                if (at > end) {
                    planned = std::min(planned, at);
                }
            }
        }
        if (planned == Never) {
            return false;  // the last frame: its end stays an event, the segment's counts at it
        }
        for (const Slot& slot : slots) {
            if (slot.node != nullptr && (slot.node == transfer.sender || Listens(slot))) {
                slot.node->FrameEndsAt(end);
            }
        }
        forecast.at = end;
        forecast.eventAt = planned;
        forecast.idle = true;
        return true;
    }

    // Takes back a forecast not worked out: the nodes told of an idle end hear of the
    // end at its time after all.
    void DropForecast() {
        if (forecast.valid && forecast.idle) {
            for (const Slot& slot : slots) {
                if (slot.node != nullptr) {
                    slot.node->FrameEndsAt(Never);
                }
            }
        }
        forecast.valid = false;
        forecast.idle = false;
        bus.workedAhead_ = false;
    }

    // Something outside the segment acts on it at `now`. Before a frame end worked out
    // ahead, the segment asks again at the end; at or after it, the end is worked out
    // first, as it stood.
    void Touch() {
        if (running) {
            return;
        }
        if (forecast.valid) [[unlikely]] {
            const Nanos now = bus.machine_.Now();
            if (now < forecast.at) {
                DropForecast();
            } else {
                Run(forecast.at);
                bus.machine_.Reschedule(&bus);
            }
        }
        if (bus.quietAhead_) [[unlikely]] {
            CatchUpQuiet();
        }
    }

    // The quiet ACK slots that have passed are worked out, as the nodes stood; those
    // still ahead become events again, since what acts now may make them show.
    void CatchUpQuiet() {
        const Nanos now = bus.machine_.Now();
        Nanos due = Never;
        for (const Slot& slot : slots) {
            if (slot.node != nullptr && slot.alone.active && slot.alone.quiet && !slot.alone.ackSeen &&
                slot.alone.AckAt() <= now) {
                due = due == Never ? slot.alone.AckAt() : std::max(due, slot.alone.AckAt());
            }
        }
        if (due != Never) {
            Run(due);
        }
        for (Slot& slot : slots) {
            slot.alone.quiet = false;
        }
        bus.quietAhead_ = false;
        RecomputeAloneNext();
        bus.machine_.Reschedule(&bus);
    }

    // Something changed before the foreseen frame's ACK slot (a node kicked, a cable,
    // a node left): if the slot would now come out otherwise, or the sender stopped
    // taking part, the slot is an event of its own again, worked out then.
    void Reconsider(Nanos t) {
        if (!transfer.foreseen || t >= transfer.ackAt || transfer.phase != Transfer::Phase::ToEnd) {
            return;
        }
        if (PeriodOf(transfer.sender) == transfer.period && AcknowledgedAtSlot()) {
            return;
        }
        transfer.foreseen = false;
        transfer.acknowledged = false;
        transfer.receivedAt = Never;
        transfer.sentAt = Never;
        transfer.receivedTimed = true;
        transfer.sentTimed = true;
        transfer.phase = Transfer::Phase::ToAckSlot;
    }

    void Notify(const BusEvent& event) {
        for (size_t i = 0; i < observers.size(); ++i) {
            observers[i](event);
        }
    }

    // ---- Waiting for the bus to be free -----------------------------------------

    // When a slot's wait ends if nothing disturbs it.
    Nanos FreeAt(const Slot& slot) const {
        const Nanos period = Period(slot);
        if (slot.freeLeft == 0 || period == 0) {
            return Never;
        }
        if (slot.connected && transfer.phase != Transfer::Phase::Idle) {
            return Never;  // the frame on the wire ends first
        }
        const Nanos from = slot.connected ? std::max(slot.freeFrom, idleSince) : slot.freeFrom;
        return from + Nanos{slot.freeLeft} * BusFreeBits * period;
    }

    // Occurrences a slot has seen since its count started, the segment idle meanwhile.
    uint32_t FreeSeen(const Slot& slot, Nanos t) const {
        const Nanos period = Period(slot);
        const Nanos from = slot.connected ? std::max(slot.freeFrom, idleSince) : slot.freeFrom;
        if (period == 0 || t <= from) {
            return 0;
        }
        return static_cast<uint32_t>(std::min<Nanos>((t - from) / (BusFreeBits * period), slot.freeLeft));
    }

    void RecomputeFreeNext() {
        freeNext = Never;
        if (waiting == 0) {
            return;
        }
        for (const Slot& slot : slots) {
            freeNext = std::min(freeNext, FreeAt(slot));
        }
    }

    void EndWait(Slot& slot) {
        slot.freeLeft = 0;
        --waiting;
        slot.node->BusFree();
    }

    // Activity starts on the segment: the idle bits so far count, the run restarts.
    void FreeAtActivityStart(Nanos t) {
        if (waiting == 0) [[likely]] {
            return;
        }
        for (size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].node != nullptr && slots[i].freeLeft != 0 && slots[i].connected) {
                ConsumeFree(slots[i], t);
            }
        }
        RecomputeFreeNext();
    }

    // Counts the occurrences a slot saw up to t and restarts its count there.
    void ConsumeFree(Slot& slot, Nanos t) {
        slot.freeLeft -= FreeSeen(slot, t);
        slot.freeFrom = t;
        if (slot.freeLeft == 0) {
            slot.freeLeft = 1;
            EndWait(slot);
        }
    }

    // Activity ends: the 11 recessive bits that end every frame and error frame count
    // once for each waiting node.
    void FreeAtActivityEnd(Nanos t) {
        if (waiting == 0) [[likely]] {
            return;
        }
        for (size_t i = 0; i < slots.size(); ++i) {
            Slot& slot = slots[i];
            if (slot.node == nullptr || slot.freeLeft == 0 || !slot.connected) {
                continue;
            }
            slot.freeFrom = t;
            if (--slot.freeLeft == 0) {
                ++slot.freeLeft;
                EndWait(slot);
            }
        }
        RecomputeFreeNext();
    }

    void FreeEvents(Nanos t) {
        for (size_t i = 0; i < slots.size(); ++i) {
            Slot& slot = slots[i];
            if (slot.node != nullptr && slot.freeLeft != 0 && FreeAt(slot) == t) {
                EndWait(slot);
            }
        }
        RecomputeFreeNext();
        CheckAt(t);
    }

    // ---- Frames ------------------------------------------------------------------

    void Activity(bool busy) {
        if (transfer.sender != nullptr) {
            transfer.sender->WireActivity(busy, true);
        }
        for (size_t i = 0; i < slots.size(); ++i) {
            if (Listens(slots[i])) {
                slots[i].node->WireActivity(busy, false);
            }
        }
    }

    // `known`: the frame as worked out ahead (its bits, its acknowledgement), when it is.
    void StartTransfer(CanNode* sender, const CanFrame& frame, Nanos period, Nanos t, bool contended,
                       const Forecast* known = nullptr) {
        transfer.phase = Transfer::Phase::ToAckSlot;
        transfer.sender = sender;
        transfer.frame = frame;
        transfer.period = period;
        transfer.start = t;
        transfer.stuffedBits = known != nullptr ? known->stuffedBits : lastBits.Of(frame);
        transfer.ackAt = t + (transfer.stuffedBits + ToAckSlotEndBits) * period;
        transfer.acknowledged = false;
        transfer.receivedAt = Never;
        transfer.sentAt = Never;
        transfer.senderLeft = false;
        transfer.foreseen = false;
        transfer.receivedTimed = true;
        transfer.sentTimed = true;
        ResetPlay();
        FreeAtActivityStart(t);
        Activity(true);
        if (transfer.disturbance.Any()) [[unlikely]] {
            transfer.disturbance.Clear();
        }
        if (disturbances.Pending()) [[unlikely]] {
            TakeDisturbances();
            if (transfer.disturbance.Any()) {
                Play();
            }
        }
        if (!contended) {
            Foresee(transfer.disturbance.Any() ? nullptr : known);
        }
    }

    // Bus activity with no frame behind it: a hold on the idle segment.
    void StartDisturbance(Nanos t) {
        Nanos period = 0;
        for (const Slot& slot : slots) {
            if (slot.node != nullptr && slot.connected && slot.freeLeft == 0 && !slot.alone.active &&
                Period(slot) != 0) {
                period = Period(slot);
                break;
            }
        }
        if (period == 0) {
            // Nobody to disturb: the hold only keeps the bus from being free.
            disturbances.DropHoldsStartingBy(t);
            idleSince = t;
            return;
        }
        transfer.phase = Transfer::Phase::ToEnd;
        transfer.sender = nullptr;
        transfer.frame = CanFrame{};
        transfer.period = period;
        transfer.start = t;
        transfer.foreseen = false;
        ResetPlay();
        FreeAtActivityStart(t);
        Activity(true);
        TakeDisturbances();
        Play();
    }

    // Moves the disturbances that touch the frame starting now into it.
    void TakeDisturbances() {
        const uint32_t frameBits =
            transfer.sender != nullptr ? transfer.stuffedBits + AcknowledgedTailBits : 0;
        disturbances.TakeFor(transfer.start, transfer.period, frameBits, transfer.disturbance);
    }

    // Plays the frame on the wire bit by bit from its start of frame.
    void ResetPlay() {
        transfer.played = false;
        transfer.snapshot = false;
        transfer.wireNodes.clear();
        transfer.players.clear();
        transfer.delivered = 0;
        transfer.effectAt = Never;
        transfer.deliveries.clear();
    }

    // The nodes that take part in the frame now, with their counters.
    void TakeSnapshot() {
        transfer.snapshot = true;
        transfer.wireNodes.clear();
        transfer.players.clear();
        if (transfer.sender != nullptr) {
            WireNode tx;
            tx.transmitter = true;
            tx.needsAcknowledgement = transfer.sender->NeedsAcknowledgement();
            tx.countsErrors = transfer.sender->ErrorCounters(tx.tec, tx.rec);
            transfer.wireNodes.push_back(tx);
            transfer.players.push_back(transfer.sender);
        }
        for (const Slot& slot : slots) {
            if (Listens(slot) && slot.node->FollowsFrame()) {
                WireNode rx;
                rx.acknowledges = slot.node->Acknowledges();
                rx.silent = slot.node->Silent();
                rx.countsErrors = slot.node->ErrorCounters(rx.tec, rx.rec);
                transfer.wireNodes.push_back(rx);
                transfer.players.push_back(slot.node);
            }
        }
    }

    void Play() {
        transfer.foreseen = false;
        if (!transfer.snapshot) {
            TakeSnapshot();
        }
        const std::vector<WireNode>& nodes = transfer.wireNodes;
        transfer.disturbance.PlaceOn(transfer.players);
        transfer.outcome = PlayWire(transfer.sender != nullptr ? &transfer.frame : nullptr, nodes,
                                    transfer.disturbance.wire);
        transfer.played = true;
        transfer.foreseen = false;
        transfer.phase = Transfer::Phase::ToEnd;
        // The play's deliveries now give the frame to its receivers and its sender; the
        // instants of the clean frame it replaces would stay due for ever.
        transfer.receivedAt = Never;
        transfer.sentAt = Never;
        transfer.endAt = transfer.start + Nanos{transfer.outcome.bits} * transfer.period;
        BuildDeliveries();
        // A replay has the same past: what was given before stays given.
        transfer.delivered = std::min(transfer.delivered, transfer.deliveries.size());
        NextEffect();
        // The holds this activity used up are gone.
        disturbances.DropHoldsEndingBy(transfer.endAt);
    }

    void BuildDeliveries() {
        using What = Transfer::Delivery::What;
        const WireOutcome& outcome = transfer.outcome;
        std::vector<Transfer::Delivery>& list = transfer.deliveries;
        list.clear();
        for (size_t i = 0; i < outcome.errors.size(); ++i) {
            list.push_back({outcome.errors[i].error.bit, What::Error, i});
        }
        for (size_t i = 0; i < outcome.received.size(); ++i) {
            if (outcome.received[i] != 0 && transfer.players[i] != transfer.sender) {
                list.push_back({outcome.receivedBit[i], What::Received, i});
            }
        }
        if (outcome.transmitted && transfer.sender != nullptr) {
            list.push_back({outcome.transmittedBit, What::Sent, 0});
        }
        std::stable_sort(
            list.begin(), list.end(),
            [](const Transfer::Delivery& x, const Transfer::Delivery& y) { return x.bit < y.bit; });
    }

    // A delivery takes effect at the end of its bit (where an error's flag starts).
    Nanos DeliveryTime(const Transfer::Delivery& d) const {
        return transfer.start + Nanos{d.bit + 1} * transfer.period;
    }

    void NextEffect() {
        const std::vector<Transfer::Delivery>& list = transfer.deliveries;
        transfer.effectAt = transfer.delivered < list.size() ? DeliveryTime(list[transfer.delivered]) : Never;
    }

    // Gives every delivery due by t to its node: an error's capture, counter step and
    // interrupts, a reception, the end of a transmission, each at its bit.
    void DeliverEffects(Nanos t) {
        using What = Transfer::Delivery::What;
        while (transfer.played && transfer.delivered < transfer.deliveries.size()) {
            const Transfer::Delivery d = transfer.deliveries[transfer.delivered];
            if (DeliveryTime(d) > t) {
                break;
            }
            ++transfer.delivered;
            switch (d.what) {
                case What::Error: {
                    const WireError error = transfer.outcome.errors[d.index];
                    CanNode* const node = transfer.players[error.node];
                    if (Find(node) != nullptr) {
                        node->BusErrorDetected(error.error);  // may replay the frame
                    }
                    break;
                }
                case What::Received: {
                    CanNode* const node = transfer.players[d.index];
                    if (Find(node) != nullptr) {
                        const CanFrame frame = transfer.outcome.frame;
                        node->FrameReceived(frame);
                    }
                    break;
                }
                case What::Sent:
                    if (transfer.sender != nullptr && !LeftFrame(0) && Find(transfer.sender) != nullptr) {
                        transfer.sender->TransmissionDone(true);
                    }
                    break;
            }
        }
        NextEffect();
    }

    // Whether a player stopped taking part (reset mode entered, reconfigured, detached).
    bool Left(CanNode* node) { return Find(node) == nullptr || PeriodOf(node) != transfer.period; }

    // A node that enters reset mode stops driving at once; the others see the rest of
    // the frame missing (or, for a receiver that left, its flags and acknowledgement
    // missing) and detect, signal and count what follows. The frame is played again
    // from its start with the node gone from the present bit on.
    void CheckLeavers(Nanos t) {
        if (transfer.phase == Transfer::Phase::Idle || transfer.period == 0 || t < transfer.start) {
            return;
        }
        const auto bit =
            static_cast<uint32_t>(std::min<Nanos>((t - transfer.start) / transfer.period, UINT32_MAX));
        if (!transfer.played) {
            // Receivers that leave a frame nothing disturbs simply miss it; a sender
            // that leaves breaks it.
            if (transfer.sender == nullptr || transfer.senderLeft || !Left(transfer.sender)) {
                return;
            }
            if (bit >= transfer.stuffedBits) {
                // From the CRC delimiter on the sender drives only recessive bits: the
                // others see nothing amiss, and the sender hears nothing more of it.
                transfer.senderLeft = true;
                return;
            }
            TakeSnapshot();
            transfer.wireNodes[0].leaveAt = bit;
            transfer.disturbance.Clear();
            Play();
            return;
        }
        bool replay = false;
        for (size_t i = 0; i < transfer.players.size(); ++i) {
            WireNode& node = transfer.wireNodes[i];
            if (node.leaveAt == UINT32_MAX && transfer.outcome.offAt[i] > bit && Left(transfer.players[i])) {
                node.leaveAt = bit;
                replay = true;
            }
        }
        if (replay) {
            Play();
        }
    }

    // Whether the node left the frame of its own accord before the play ended it.
    bool LeftFrame(size_t player) const { return transfer.wireNodes[player].leaveAt != UINT32_MAX; }

    // The segment's frame stops without an outcome (its sender left the segment); the
    // others may start at once.
    void CutTransfer(Nanos t) {
        Activity(false);
        transfer.phase = Transfer::Phase::Idle;
        transfer.sender = nullptr;
        idleSince = t;
        FreeAtActivityEnd(t);
        CheckAt(t);
    }

    void SegmentEvent(Nanos t) {
        CheckLeavers(t);
        if (SegmentEventAt() > t) {
            return;  // a node left and the frame was played again
        }
        if (transfer.phase == Transfer::Phase::ToAckSlot) {
            // A sender in self-test mode needs no acknowledgement.
            transfer.acknowledged = !transfer.sender->NeedsAcknowledgement() ||
                                    std::any_of(slots.begin(), slots.end(), [this](const Slot& slot) {
                                        return Listens(slot) && slot.node->Acknowledges();
                                    });
            if (!transfer.acknowledged &&
                std::any_of(slots.begin(), slots.end(), [this](const Slot& slot) { return Listens(slot); })) {
                // Others listen: they see the error flag and answer it.
                transfer.disturbance.wire = WireDisturbance{};
                Play();
                DeliverEffects(t);
                return;
            }
            const uint32_t tail = transfer.acknowledged ? AcknowledgedTailBits : AckErrorTailBits;
            transfer.endAt = transfer.start + (transfer.stuffedBits + tail) * transfer.period;
            transfer.phase = Transfer::Phase::ToEnd;
            if (transfer.acknowledged) {
                transfer.receivedAt =
                    transfer.start + (transfer.stuffedBits + ReceivedTailBits) * transfer.period;
                transfer.sentAt = transfer.start + (transfer.stuffedBits + SentTailBits) * transfer.period;
            }
            if (!transfer.acknowledged) {
                // Nobody else on the wire: the sender sees its ACK slot recessive now.
                transfer.ackError = AckErrorOf(transfer.sender, transfer.stuffedBits + CrcDelimiterBits);
                transfer.sender->BusErrorDetected(transfer.ackError);
            }
            return;
        }
        if (transfer.played) {
            DeliverEffects(t);
            if (t < transfer.endAt) {
                return;
            }
        } else if (t < transfer.endAt) {
            DeliverPlain(t);
            return;
        }
        // The frame (or its error frame) and intermission are over. The segment is idle
        // before any callback runs, so a callback that pulls or detaches the sender
        // cannot touch a finished frame; callbacks may also attach or detach nodes, so
        // slots are visited by index.
        Activity(false);
        transfer.phase = Transfer::Phase::Idle;
        idleSince = t;
        CheckAt(t);
        if (transfer.played) {
            FinishPlayed(t);
        } else {
            FinishPlain(t);
        }
        FreeAtActivityEnd(t);
        if (disturbances.Holds()) {
            disturbances.DropHoldsEndingBy(t);
        }
    }

    void FinishPlain(Nanos t) {
        CanNode* const sender = transfer.sender;
        const bool sent = transfer.acknowledged;
        (sent ? bus.framesSent_ : bus.ackErrors_).fetch_add(1, std::memory_order_relaxed);
        if (sent) {
            DeliverPlain(t);  // (both are due by now)
            if (!observers.empty()) {
                const BusEvent event{BusEvent::Kind::Frame, transfer.start, t, transfer.frame, sender, false};
                Notify(event);
            }
            transfer.sender = nullptr;
            if (Find(sender) != nullptr) {
                Suspend(sender, t);
            }
            return;
        }
        BusEvent event{BusEvent::Kind::AckError, transfer.start, t, transfer.frame, sender, false};
        transfer.sender = nullptr;
        NotifyAckError(event, sender, transfer.ackError);
        if (Find(sender) != nullptr) {
            sender->TransmissionDone(false);
            Suspend(sender, t);
        }
    }

    // The receivers of an acknowledged frame take it at the sixth bit of end of frame,
    // its sender at the last.
    void DeliverPlain(Nanos t) {
        if (transfer.receivedAt <= t) {
            transfer.receivedAt = Never;
            const CanFrame frame = transfer.frame;
            for (size_t i = 0; i < slots.size(); ++i) {
                if (Listens(slots[i])) {
                    slots[i].node->FrameReceived(frame);
                }
            }
        }
        if (transfer.sentAt <= t) {
            transfer.sentAt = Never;
            if (transfer.sender != nullptr && !transfer.senderLeft && Find(transfer.sender) != nullptr) {
                transfer.sender->TransmissionDone(true);
            }
        }
    }

    // A missing acknowledgement with nobody else on the wire: the transmitter counts
    // it unless it is error passive (its passive flag meets no dominant bit).
    static BusError AckErrorOf(CanNode* sender, uint32_t bit) {
        BusError error;
        error.kind = BusErrorKind::Ack;
        error.segment = FrameSegment::AckSlot;
        error.transmitting = true;
        error.bit = bit;
        error.tecIncrease = CountsPassive(sender) ? 0 : AckPenalty;
        return error;
    }

    // The attempt as observers see it when its error frame ends, with the counters the
    // error left (the sender took it at its ACK slot).
    void NotifyAckError(BusEvent& event, CanNode* sender, const BusError& error) {
        event.error = error;
        event.node = sender;
        event.state = CountersOf(sender);
        Notify(event);
    }

    void FinishPlayed(Nanos t) {
        const WireOutcome& outcome = transfer.outcome;
        // (Every error is due by the end; DeliverEffects ran for this event already.)
        CanNode* const sender = transfer.sender;
        BusEvent event{BusEvent::Kind::Frame, transfer.start, t, transfer.frame, sender, false};
        event.overloadFrames = outcome.overloadFrames;
        if (!outcome.errors.empty()) {
            const WireError& first = outcome.errors.front();
            event.kind =
                first.error.kind == BusErrorKind::Ack ? BusEvent::Kind::AckError : BusEvent::Kind::ErrorFrame;
            event.error = first.error;
            event.node = transfer.players[first.node];
            const size_t shown = sender != nullptr ? 0 : first.node;
            event.state.tec = outcome.tec[shown];
            event.state.rec = outcome.rec[shown];
            event.state.counters = transfer.wireNodes[shown].countsErrors;
        }
        if (outcome.transmitted) {
            event.kind = BusEvent::Kind::Frame;
        }
        // A sender that left before its start of frame went out put nothing on the wire.
        const bool seen =
            !outcome.errors.empty() || outcome.transmitted ||
            std::any_of(outcome.received.begin(), outcome.received.end(), [](uint8_t r) { return r != 0; });
        if (seen) {
            (event.kind == BusEvent::Kind::Frame      ? bus.framesSent_
             : event.kind == BusEvent::Kind::AckError ? bus.ackErrors_
                                                      : bus.errorFrames_)
                .fetch_add(1, std::memory_order_relaxed);
        }
        // Nodes that left meanwhile are not told; callbacks may attach or detach.
        const bool senderLeft = sender != nullptr && LeftFrame(0);
        transfer.sender = nullptr;
        if (seen) {
            Notify(event);
        }
        // Receptions and a successful end were given at their bits. A sender that left
        // mid-frame has nothing more to hear of it, whatever it has started since.
        if (sender != nullptr && !senderLeft && Find(sender) != nullptr) {
            if (outcome.lostArbitration) {
                sender->ArbitrationLost(outcome.arbitrationBit);
            } else if (!outcome.transmitted) {
                sender->TransmissionDone(false);
            }
            Suspend(sender, t);
        }
    }

    // An error-passive transmitter holds back for eight bits after its frame.
    void Suspend(CanNode* sender, Nanos t) {
        if (!CountsPassive(sender)) [[likely]] {
            return;
        }
        if (Slot* slot = Find(sender); slot != nullptr && slot->connected) {
            slot->suspendUntil = t + Nanos{SuspendBits} * transfer.period;
            CheckAt(slot->suspendUntil);
        }
    }

    void AloneEvents(Nanos t) {
        for (size_t i = 0; i < slots.size(); ++i) {
            Slot& slot = slots[i];
            if (slot.node == nullptr || !slot.alone.active || slot.alone.NextAt() != t) {
                continue;
            }
            CanNode* const node = slot.node;
            if (!slot.alone.ackSeen) {
                // Its ACK slot stayed recessive: the error counts at this bit.
                slot.alone.ackSeen = true;
                slot.alone.ackError = AckErrorOf(node, slot.alone.stuffedBits + CrcDelimiterBits);
                if (Period(slot) == slot.alone.period) {
                    node->BusErrorDetected(slot.alone.ackError);
                }
                continue;
            }
            slot.alone.active = false;
            node->WireActivity(false, true);
            if (Period(slot) != slot.alone.period) {
                continue;  // reset or reconfigured mid-frame: no outcome
            }
            const Nanos period = slot.alone.period;  // callbacks may move the slots
            BusEvent event{BusEvent::Kind::AckError, slot.alone.start, t, slot.alone.frame, node, true};
            bus.ackErrors_.fetch_add(1, std::memory_order_relaxed);
            NotifyAckError(event, node, slot.alone.ackError);
            if (Find(node) != nullptr) {
                node->TransmissionDone(false);
                // Alone on its wire too, an error-passive transmitter suspends its
                // next attempt for eight bits.
                if (Slot* self = Find(node); self != nullptr && CountsPassive(node)) {
                    self->suspendUntil = t + Nanos{SuspendBits} * period;
                    CheckAt(self->suspendUntil);
                }
            }
        }
        RecomputeAloneNext();
        CheckAt(t);
    }

    // Looks at every node's pending frame at time t: arbitration on an idle segment,
    // a new lonely attempt for each idle pulled node.
    void Scan(Nanos t) {
        checkAt = Never;
        CheckLeavers(t);
        Reconsider(t);
        if (forecast.valid && t == forecast.at && transfer.phase == Transfer::Phase::Idle) {
            // The end was worked out ahead: the arbitration as it stood then.
            forecast.valid = false;
            bus.workedAhead_ = false;
            if (!forecast.idle) {
                StartTransfer(forecast.winner, forecast.frame, forecast.period, t, false, &forecast);
            }
            forecast.idle = false;
        } else if (transfer.phase == Transfer::Phase::Idle) {
            DropForecast();
            CanNode* winner = nullptr;
            const CanFrame* frame = nullptr;
            Nanos period = 0;
            uint32_t best = 0;
            uint32_t contenders = 0;
            for (Slot& slot : slots) {
                if (slot.node == nullptr || !slot.connected || slot.alone.active || slot.freeLeft != 0) {
                    continue;
                }
                if (slot.suspendUntil > t) [[unlikely]] {
                    CheckAt(slot.suspendUntil);
                    continue;
                }
                const Nanos p = Period(slot);
                const CanFrame* pending = p != 0 ? slot.node->PendingTransmission() : nullptr;
                if (pending == nullptr) {
                    continue;
                }
                ++contenders;
                // Equal keys would collide in the control or data field; the earlier
                // attached node is taken to win.
                const uint32_t key = ArbitrationKey(*pending);
                if (winner == nullptr || key < best) {
                    winner = slot.node;
                    frame = pending;
                    period = p;
                    best = key;
                }
            }
            if (winner != nullptr) {
                StartTransfer(winner, *frame, period, t, contenders > 1);
            }
            if (contenders > 1) {
                TellLosers(winner, best, period, t);
            }
        }
        for (Slot& slot : slots) {
            if (slot.node == nullptr || slot.connected || slot.alone.active || slot.freeLeft != 0) {
                continue;
            }
            if (slot.suspendUntil > t) [[unlikely]] {
                CheckAt(slot.suspendUntil);
                continue;
            }
            const Nanos p = Period(slot);
            const CanFrame* pending = p != 0 ? slot.node->PendingTransmission() : nullptr;
            if (pending != nullptr) {
                // A repetition of the same frame keeps its bit count.
                const uint32_t stuffed = slot.alone.stuffedBits != 0 && slot.alone.frame == *pending
                                             ? slot.alone.stuffedBits
                                             : StuffedBitsThroughCrc(*pending);
                slot.alone =
                    AloneAttempt{true, *pending, p, t, t + (stuffed + AckErrorTailBits) * p, stuffed};
                slot.node->WireActivity(true, true);
                if (!everyInstant &&
                    !slot.node->ShowsBusError(AckErrorOf(slot.node, stuffed + CrcDelimiterBits))) {
                    slot.alone.quiet = true;
                    bus.quietAhead_ = true;
                }
            }
        }
        RecomputeAloneNext();
        // Plans due now or earlier were just looked at; a node they left waiting gets
        // looked at again when the segment or its own wire is free.
        readyAt = Never;
        for (const Slot& slot : slots) {
            if (slot.node != nullptr) {
                const Nanos at = slot.node->NextTransmissionAt();
                if (at > t) {
                    readyAt = std::min(readyAt, at);
                }
            }
        }
    }

    // The nodes that started with the winner at its bit period and lost: the first bit
    // where their arbitration field differs is where they lost.
    void TellLosers(const CanNode* winner, uint32_t best, Nanos period, Nanos t) {
        std::vector<std::pair<CanNode*, uint32_t>> losers;
        for (const Slot& slot : slots) {
            if (slot.node == nullptr || slot.node == winner || !slot.connected || slot.alone.active ||
                slot.freeLeft != 0 || slot.suspendUntil > t || Period(slot) != period) {
                continue;
            }
            const CanFrame* pending = slot.node->PendingTransmission();
            if (pending == nullptr) {
                continue;
            }
            const uint32_t key = ArbitrationKey(*pending);
            if (key != best) {
                losers.emplace_back(slot.node, static_cast<uint32_t>(std::countl_zero(key ^ best)));
            }
        }
        for (const auto& [node, bit] : losers) {
            node->ArbitrationLost(bit);
        }
    }

    void Run(Nanos now) {
        if (running) {
            return;
        }
        running = true;
        for (;;) {
            const Nanos segment = SegmentEventAt();
            const Nanos t = NextInstant();
            if (t > now) {
                break;
            }
            eventTime = t;
            if (segment == t) {
                SegmentEvent(t);
            } else if (aloneNext == t) {
                AloneEvents(t);
            } else if (freeNext == t) {
                FreeEvents(t);
            } else if (disturbances.Holds() && HoldStartAt() == t) {
                StartDisturbance(t);
            } else {
                Scan(t);
            }
        }
        TryForecast();
        running = false;
        if (tombstones) {
            slots.erase(
                std::remove_if(slots.begin(), slots.end(), [](const Slot& s) { return s.node == nullptr; }),
                slots.end());
            tombstones = false;
        }
    }
};

CanBus::CanBus(Machine& machine, std::string name)
    : machine_(machine), name_(std::move(name)), impl_(new Impl(*this)) {
    machine_.AddTimedPart(this);
}

CanBus::~CanBus() {
    machine_.RemoveTimedPart(this);
    delete impl_;
}

Nanos CanBus::Time() const {
    std::lock_guard lock(machine_.Lock());
    return impl_->running ? impl_->eventTime : machine_.Now();
}

void CanBus::Attach(CanNode* node) {
    std::lock_guard lock(machine_.Lock());
    impl_->Touch();
    if (node == nullptr || impl_->Find(node) != nullptr) {
        return;
    }
    impl_->slots.push_back(Slot{node, true, Time(), AloneAttempt{}});
    impl_->periodsStale = true;
    impl_->CheckAt(Time());
    machine_.Reschedule(this);
}

void CanBus::Detach(CanNode* node) {
    std::lock_guard lock(machine_.Lock());
    impl_->Touch();
    Slot* slot = impl_->Find(node);
    if (slot == nullptr) {
        return;
    }
    if (impl_->transfer.phase != Transfer::Phase::Idle && impl_->transfer.sender == node) {
        impl_->CutTransfer(Time());
    }
    if (slot->freeLeft != 0) {
        --impl_->waiting;
    }
    if (impl_->running) {
        *slot = Slot{};
        impl_->tombstones = true;
    } else {
        impl_->slots.erase(impl_->slots.begin() + (slot - impl_->slots.data()));
    }
    impl_->periodsStale = true;
    if (impl_->transfer.foreseen) {
        impl_->CheckAt(Time());  // the frame on the wire may lose its acknowledgement
    }
    impl_->RecomputeAloneNext();
    impl_->RecomputeFreeNext();
    machine_.Reschedule(this);
}

void CanBus::SetConnected(CanNode* node, bool connected) {
    std::lock_guard lock(machine_.Lock());
    impl_->Touch();
    Slot* slot = impl_->Find(node);
    if (slot == nullptr || slot->connected == connected) {
        return;
    }
    const Nanos now = Time();
    impl_->periodsStale = true;
    if (slot->freeLeft != 0) {
        impl_->ConsumeFree(*slot, now);
    }
    slot->connected = connected;
    Transfer& transfer = impl_->transfer;
    if (connected) {
        slot->connectedSince = now;
    } else if (transfer.phase != Transfer::Phase::Idle && transfer.sender == node) {
        // The frame leaves the segment with its sender and ends unacknowledged on the
        // sender's own wire; the segment is free for the others at once.
        slot->alone =
            AloneAttempt{true,
                         transfer.frame,
                         transfer.period,
                         transfer.start,
                         transfer.start + (transfer.stuffedBits + AckErrorTailBits) * transfer.period,
                         transfer.stuffedBits};
        if (slot->alone.AckAt() <= now) {
            // Past its ACK slot already: the error counts now.
            slot->alone.ackSeen = true;
            slot->alone.ackError = Impl::AckErrorOf(node, transfer.stuffedBits + CrcDelimiterBits);
            node->BusErrorDetected(slot->alone.ackError);
        }
        transfer.sender = nullptr;
        impl_->CutTransfer(now);
        impl_->RecomputeAloneNext();
    }
    impl_->RecomputeFreeNext();
    impl_->CheckAt(now);
    machine_.Reschedule(this);
}

bool CanBus::Connected(const CanNode* node) const {
    std::lock_guard lock(machine_.Lock());
    const Slot* slot = impl_->Find(node);
    return slot != nullptr && slot->connected;
}

void CanBus::Kick() {
    std::lock_guard lock(machine_.Lock());
    impl_->Touch();
    impl_->periodsStale = true;
    impl_->CheckAt(Time());
    machine_.Reschedule(this);
}

void CanBus::KickAt(Nanos at) {
    std::lock_guard lock(machine_.Lock());
    impl_->Touch();
    impl_->CheckAt(std::max(at, Time()));
    machine_.Reschedule(this);
}

void CanBus::CatchUpAhead() {
    std::lock_guard lock(machine_.Lock());
    impl_->Touch();
}

void CanBus::CatchUpQuietAhead() {
    std::lock_guard lock(machine_.Lock());
    if (!impl_->running) {
        impl_->CatchUpQuiet();
    }
}

void CanBus::AddObserver(std::function<void(const BusEvent&)> observer) {
    std::lock_guard lock(machine_.Lock());
    impl_->Touch();
    impl_->observers.push_back(std::move(observer));
}

void CanBus::CorruptNextFrame(uint32_t bit) {
    std::lock_guard lock(machine_.Lock());
    impl_->Touch();
    Transfer& transfer = impl_->transfer;
    const Nanos now = Time();
    if (transfer.phase != Transfer::Phase::Idle && transfer.period != 0 &&
        transfer.start + Nanos{bit} * transfer.period >= now) {
        // The frame on the wire has not reached the bit yet: play it again with it.
        transfer.disturbance.AddFlip(bit);
        impl_->Play();
    } else {
        impl_->disturbances.FlipNext(bit);
    }
    machine_.Reschedule(this);
}

void CanBus::CorruptNextFrameFor(const CanNode* reader, uint32_t bit) {
    std::lock_guard lock(machine_.Lock());
    impl_->Touch();
    Transfer& transfer = impl_->transfer;
    const Nanos now = Time();
    if (transfer.phase != Transfer::Phase::Idle && transfer.period != 0 &&
        transfer.start + Nanos{bit} * transfer.period >= now) {
        transfer.disturbance.byNode.push_back({reader, bit});
        impl_->Play();
    } else {
        impl_->disturbances.FlipNextFor(reader, bit);
    }
    machine_.Reschedule();
}

void CanBus::HoldDominant(Nanos from, Nanos duration) {
    std::lock_guard lock(machine_.Lock());
    impl_->Touch();
    if (duration == 0) {
        return;
    }
    const Nanos now = Time();
    from = std::max(from, now);
    const DominantHold hold{from, from + duration};
    impl_->disturbances.Hold(hold);
    Transfer& transfer = impl_->transfer;
    if (transfer.phase != Transfer::Phase::Idle && transfer.disturbance.wire.holdTo == 0 &&
        from < transfer.start + Nanos{MaxFrameBits} * transfer.period) {
        transfer.disturbance.AddHold(hold, transfer.start, transfer.period);
        impl_->Play();
    }
    machine_.Reschedule(this);
}

void CanBus::SetNoise(double bitErrorRate, uint64_t seed) {
    std::lock_guard lock(machine_.Lock());
    impl_->Touch();
    impl_->disturbances.SetNoise(bitErrorRate, seed);
}

void CanBus::ReportErrorState(const CanNode* node, const NodeErrorState& state) {
    std::lock_guard lock(machine_.Lock());
    impl_->Touch();
    const Nanos now = Time();
    BusEvent event{BusEvent::Kind::StateChange, now, now, CanFrame{}, nullptr, false};
    event.node = node;
    event.state = state;
    impl_->Notify(event);
}

void CanBus::AwaitBusFree(CanNode* node, uint32_t occurrences) {
    std::lock_guard lock(machine_.Lock());
    impl_->Touch();
    Slot* slot = impl_->Find(node);
    if (slot == nullptr) {
        return;
    }
    impl_->periodsStale = true;
    if (slot->freeLeft != 0) {
        --impl_->waiting;
    }
    slot->freeLeft = occurrences;
    slot->freeFrom = Time();
    if (occurrences != 0) {
        ++impl_->waiting;
    }
    impl_->RecomputeFreeNext();
    impl_->CheckAt(Time());
    machine_.Reschedule(this);
}

uint32_t CanBus::BusFreeLeft(const CanNode* node) const {
    std::lock_guard lock(machine_.Lock());
    const Slot* slot = impl_->Find(node);
    if (slot == nullptr || slot->freeLeft == 0) {
        return 0;
    }
    const bool busy = slot->connected && impl_->transfer.phase != Transfer::Phase::Idle;
    return slot->freeLeft - (busy ? 0 : impl_->FreeSeen(*slot, Time()));
}

void CanBus::EveryInstantAnEvent(bool on) {
    std::lock_guard lock(machine_.Lock());
    impl_->everyInstant = on;
    impl_->Touch();
    machine_.Reschedule(this);
}

uint32_t CanBus::FrameBits(const CanFrame& frame) {
    return StuffedBitsThroughCrc(frame) + AcknowledgedTailBits;
}

uint32_t CanBus::AckErrorBits(const CanFrame& frame) {
    return StuffedBitsThroughCrc(frame) + AckErrorTailBits;
}

uint32_t CanBus::WireBits(const CanFrame& frame, std::array<uint8_t, MaxFrameBits>& bits) {
    return frame_bits::WriteWire(frame, bits);
}

Nanos CanBus::NextEventAt() {
    return impl_->NextEvent();
}

void CanBus::RunUntil(Nanos now) {
    std::lock_guard lock(machine_.Lock());
    impl_->Run(now);
}

}  // namespace sim
