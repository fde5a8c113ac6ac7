#include "sim/bus/can_bus.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <random>

#include "sim/bus/crc15.h"
#include "sim/bus/wire.h"
#include "sim/machine/machine.h"

namespace sim {
namespace {

constexpr Nanos Never = UINT64_MAX;

// Identifier widths and masks.
constexpr uint32_t StandardIdBits = 11;
constexpr uint32_t ExtensionIdBits = 18;  // the low 18 bits of a 29-bit identifier
constexpr uint32_t StandardIdMask = (1U << StandardIdBits) - 1;
constexpr uint32_t ExtendedIdMask = (1U << (StandardIdBits + ExtensionIdBits)) - 1;
constexpr uint32_t ExtensionIdMask = (1U << ExtensionIdBits) - 1;

// Levels on the wire.
constexpr uint8_t Dominant = 0;
constexpr uint8_t Recessive = 1;

// Field widths.
constexpr uint32_t DlcBits = 4;
constexpr uint32_t BitsPerByte = 8;
constexpr uint32_t CrcBits = Crc15Bits;
constexpr uint16_t CrcMask = Crc15Mask;
constexpr uint32_t StuffRun = 5;  // equal bits after which a complementary bit is inserted

// The unstuffed tail of a frame, from the CRC delimiter on.
constexpr uint32_t CrcDelimiterBits = 1;
constexpr uint32_t AckSlotBits = 1;
constexpr uint32_t AckDelimiterBits = 1;
constexpr uint32_t EndOfFrameBits = 7;
constexpr uint32_t IntermissionBits = 3;
constexpr uint32_t AcknowledgedTailBits =
    CrcDelimiterBits + AckSlotBits + AckDelimiterBits + EndOfFrameBits + IntermissionBits;
// Receivers take a frame at the sixth bit of end of frame, its sender at the last.
constexpr uint32_t ReceivedTailBits = CrcDelimiterBits + AckSlotBits + AckDelimiterBits + EndOfFrameBits - 1;
constexpr uint32_t SentTailBits = CrcDelimiterBits + AckSlotBits + AckDelimiterBits + EndOfFrameBits;

// An unacknowledged attempt: the transmitter sees the ACK slot recessive and starts
// its error flag with the next bit; a passive flag is recessive but as long.
constexpr uint32_t ErrorFlagBits = 6;
constexpr uint32_t ErrorDelimiterBits = 8;
constexpr uint32_t ToAckSlotEndBits = CrcDelimiterBits + AckSlotBits;
constexpr uint32_t AckErrorTailBits =
    ToAckSlotEndBits + ErrorFlagBits + ErrorDelimiterBits + IntermissionBits;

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

// Writes the fields from start of frame to the end of the data field, the part the
// CRC covers, most significant bit first.
template <typename Sink>
void WriteCoveredFields(const CanFrame& frame, Sink& out) {
    const uint32_t rtr = frame.rtr ? Recessive : Dominant;
    out.Covered(Dominant, 1);  // start of frame
    if (frame.extended) {
        const uint32_t id = frame.id & ExtendedIdMask;
        out.Covered(id >> ExtensionIdBits, StandardIdBits);
        out.Covered(Recessive, 1);  // SRR
        out.Covered(Recessive, 1);  // IDE
        out.Covered(id & ExtensionIdMask, ExtensionIdBits);
        out.Covered(rtr, 1);
        out.Covered(Dominant, 1);  // r1
        out.Covered(Dominant, 1);  // r0
    } else {
        out.Covered(frame.id & StandardIdMask, StandardIdBits);
        out.Covered(rtr, 1);
        out.Covered(Dominant, 1);  // IDE
        out.Covered(Dominant, 1);  // r0
    }
    out.Covered(frame.dlc, DlcBits);
    for (uint32_t i = 0; i < frame.DataBytes(); ++i) {
        out.Covered(frame.data[i], BitsPerByte);
    }
}

constexpr uint16_t CrcStep(uint16_t crc, uint32_t bit) {
    return Crc15Step(crc, bit);
}

// The bit-serial reference: puts out every bit from start of frame through the CRC
// sequence, stuff bits included, as a transmitter does.
class WireWriter {
  public:
    explicit WireWriter(uint8_t* target) : target_(target) {}

    void Covered(uint32_t value, uint32_t width) {
        for (uint32_t i = width; i-- > 0;) {
            const auto bit = static_cast<uint8_t>((value >> i) & 1U);
            crc_ = CrcStep(crc_, bit);
            Stuffed(bit);
        }
    }

    void CrcSequence() {
        const uint16_t crc = crc_;
        for (uint32_t i = CrcBits; i-- > 0;) {
            Stuffed(static_cast<uint8_t>((crc >> i) & 1U));
        }
    }

    void Plain(uint8_t bit, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            Put(bit);
        }
    }

    uint32_t Count() const { return count_; }

  private:
    void Stuffed(uint8_t bit) {
        Put(bit);
        run_ = bit == last_ ? run_ + 1 : 1;
        last_ = bit;
        if (run_ == StuffRun) {
            // The stuff bit starts the next run.
            last_ = bit ^ 1U;
            run_ = 1;
            Put(last_);
        }
    }

    void Put(uint8_t bit) {
        target_[count_] = bit;
        ++count_;
    }

    uint8_t* target_;
    uint32_t count_ = 0;
    uint16_t crc_ = 0;
    uint8_t last_ = Recessive;  // the idle bus before start of frame
    uint32_t run_ = 0;
};

// The fast path for counting, run once for every new frame on the segment: the
// unstuffed bits gathered right-aligned in one 128-bit word, the CRC and the stuffing
// applied a byte at a time through tables. The tests hold it to the bit-serial
// reference.
__extension__ using Bits128 = unsigned __int128;

// CRC register change for one message byte entering a register whose top 8 bits
// were already folded into the index.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (uint32_t index = 0; index < table.size(); ++index) {
        auto crc = static_cast<uint16_t>(index << (CrcBits - BitsPerByte));
        for (uint32_t i = 0; i < BitsPerByte; ++i) {
            crc = CrcStep(crc, 0);
        }
        table[index] = crc;
    }
    return table;
}
constexpr auto CrcTable = MakeCrcTable();

// The stuffing as a machine: a state is the level of the current run and its length
// so far (0 to 4; a run never stays at 5, the stuff bit ends it).
constexpr uint32_t StuffStates = 2 * StuffRun;
constexpr uint8_t StuffStart = Recessive * StuffRun;  // the idle bus
constexpr uint8_t StuffStateMask = 0x0F;              // low nibble of an entry: the next state
constexpr uint32_t StuffCountShift = 4;               // high nibble: stuff bits inserted

struct StuffStep {
    uint8_t state;
    uint8_t stuffed;
};

constexpr StuffStep StuffBit(uint8_t state, uint32_t bit) {
    const uint32_t level = state / StuffRun;
    uint32_t run = state % StuffRun;
    run = bit == level ? run + 1 : 1;
    if (run == StuffRun) {
        // The complementary stuff bit is the first of the next run.
        return {static_cast<uint8_t>((bit ^ 1U) * StuffRun + 1), 1};
    }
    return {static_cast<uint8_t>(bit * StuffRun + run), 0};
}

constexpr std::array<std::array<uint8_t, 256>, StuffStates> MakeStuffTable() {
    std::array<std::array<uint8_t, 256>, StuffStates> table{};
    for (uint32_t state = 0; state < StuffStates; ++state) {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            auto s = static_cast<uint8_t>(state);
            uint32_t stuffed = 0;
            for (uint32_t i = BitsPerByte; i-- > 0;) {
                const StuffStep step = StuffBit(s, (byte >> i) & 1U);
                s = step.state;
                stuffed += step.stuffed;
            }
            table[state][byte] = static_cast<uint8_t>(s | (stuffed << StuffCountShift));
        }
    }
    return table;
}
constexpr auto StuffTable = MakeStuffTable();
static_assert(StuffStates - 1 <= StuffStateMask, "a state fits the low nibble of an entry");

// The fields from start of frame to the end of the data field (what the CRC covers),
// right-aligned, first bit highest; `size` is their bit count.
Bits128 CoveredBits(const CanFrame& frame, uint32_t& size) {
    const uint64_t rtr = frame.rtr ? Recessive : Dominant;
    uint64_t head = 0;  // start of frame (dominant) through the DLC
    if (frame.extended) {
        const uint64_t id = frame.id & ExtendedIdMask;
        // SOF, base identifier, SRR, IDE, extension, RTR, r1, r0, DLC.
        head = ((id >> ExtensionIdBits) << 27) | (uint64_t{Recessive} << 26) | (uint64_t{Recessive} << 25) |
               ((id & ExtensionIdMask) << 7) | (rtr << 6) | (frame.dlc & 0x0FU);
        size = 1 + StandardIdBits + 2 + ExtensionIdBits + 3 + DlcBits;
    } else {
        // SOF, identifier, RTR, IDE, r0, DLC.
        head = (uint64_t{frame.id & StandardIdMask} << 7) | (rtr << 6) | (frame.dlc & 0x0FU);
        size = 1 + StandardIdBits + 3 + DlcBits;
    }
    Bits128 bits = head;
    const uint32_t bytes = frame.DataBytes();
    for (uint32_t i = 0; i < bytes; ++i) {
        bits = (bits << BitsPerByte) | frame.data[i];
    }
    size += bytes * BitsPerByte;
    return bits;
}

constexpr uint32_t Bits128Width = 128;
constexpr uint32_t TopByteShift = Bits128Width - BitsPerByte;
constexpr uint32_t TopBitShift = Bits128Width - 1;

// The CRC of `size` bits held left-aligned (first bit highest).
uint16_t Crc(Bits128 bits, uint32_t size) {
    uint16_t crc = 0;
    uint32_t left = size;
    for (; left >= BitsPerByte; left -= BitsPerByte) {
        const auto byte = static_cast<uint32_t>(bits >> TopByteShift);
        const uint32_t index = ((crc >> (CrcBits - BitsPerByte)) ^ byte) & 0xFFU;
        crc = static_cast<uint16_t>(((crc << BitsPerByte) & CrcMask) ^ CrcTable[index]);
        bits <<= BitsPerByte;
    }
    for (; left > 0; --left) {
        crc = CrcStep(crc, static_cast<uint32_t>(bits >> TopBitShift));
        bits <<= 1;
    }
    return crc;
}

// The stuff bits a transmitter inserts into `size` bits held left-aligned.
uint32_t StuffBits(Bits128 bits, uint32_t size) {
    uint8_t state = StuffStart;
    uint32_t stuffed = 0;
    uint32_t left = size;
    for (; left >= BitsPerByte; left -= BitsPerByte) {
        const uint8_t entry = StuffTable[state][static_cast<uint32_t>(bits >> TopByteShift)];
        state = entry & StuffStateMask;
        stuffed += entry >> StuffCountShift;
        bits <<= BitsPerByte;
    }
    for (; left > 0; --left) {
        const StuffStep step = StuffBit(state, static_cast<uint32_t>(bits >> TopBitShift));
        state = step.state;
        stuffed += step.stuffed;
        bits <<= 1;
    }
    return stuffed;
}

// Bits from start of frame through the CRC sequence, stuff bits included.
uint32_t StuffedBitsThroughCrc(const CanFrame& frame) {
    uint32_t size = 0;
    const Bits128 covered = CoveredBits(frame, size);
    const Bits128 aligned = covered << (Bits128Width - size);
    const uint16_t crc = Crc(aligned, size);
    // The CRC sequence follows the covered bits; the whole still fits the word.
    const Bits128 withCrc = aligned | (Bits128{crc} << (Bits128Width - size - CrcBits));
    return size + CrcBits + StuffBits(withCrc, size + CrcBits);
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
    BusError ackError{};

    Nanos AckAt() const { return start + Nanos{stuffedBits + 2} * period; }
    Nanos NextAt() const { return ackSeen ? end : AckAt(); }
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
};

// The bits of the frame the segment carried last: a frame repeated (nobody acknowledged
// it, an error ended it) has its stuffing and CRC worked out once.
struct FrameBitsMemo {
    CanFrame frame;
    uint32_t stuffedBits = 0;  // start of frame through the CRC sequence; 0: none kept

    uint32_t Of(const CanFrame& next) {
        if (stuffedBits == 0 || !(frame == next)) {
            frame = next;
            stuffedBits = StuffedBitsThroughCrc(next);
        }
        return stuffedBits;
    }
};

// A dominant hold in virtual time: [from, to).
struct Hold {
    Nanos from;
    Nanos to;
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
    // An acknowledged frame nothing disturbs: the receivers take it at the sixth bit
    // of end of frame, the sender at its last.
    Nanos receivedAt = UINT64_MAX;
    Nanos sentAt = UINT64_MAX;
    bool senderLeft = false;  // the sender entered reset mode after its frame could be seen whole
    BusError ackError{};      // an unacknowledged frame with nobody else on the wire
    // Played bit by bit (a disturbance, or no acknowledgement while others listen).
    bool played = false;
    WireDisturbance disturbance;
    std::vector<CanNode*> players;
    // The players as the frame found them (their counters at its start), kept so that
    // a replay (a disturbance that comes later, a node that leaves mid-frame) works
    // from the same start.
    std::vector<WireNode> wireNodes;
    bool snapshot = false;
    // Errors of `outcome` already given to their nodes, each at the end of the bit
    // where it was detected; the next one is due at effectAt.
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
    std::vector<std::pair<const CanNode*, uint32_t>> localFlips;  // by node, made per player on each play
    WireOutcome outcome;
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

bool CanFrame::operator==(const CanFrame& other) const {
    const uint32_t mask = extended ? ExtendedIdMask : StandardIdMask;
    return extended == other.extended && rtr == other.rtr && dlc == other.dlc &&
           (id & mask) == (other.id & mask) &&
           std::equal(data.begin(), data.begin() + DataBytes(), other.data.begin());
}

struct CanBus::Impl {
    explicit Impl(CanBus& owner) : bus(owner) {}

    CanBus& bus;
    std::vector<Slot> slots;
    std::vector<std::function<void(const BusEvent&)>> observers;
    Transfer transfer;
    FrameBitsMemo lastBits;
    Nanos checkAt = Never;    // look at every node's pending frame (a kick, a frame's end)
    Nanos readyAt = Never;    // the earliest planned frame not yet looked at
    Nanos aloneNext = Never;  // the earliest end of a pulled node's attempt
    Nanos freeNext = Never;   // the earliest end of a wait for the bus to be free
    Nanos eventTime = 0;
    Nanos idleSince = 0;  // the end of the segment's last frame
    bool running = false;
    bool tombstones = false;
    uint32_t waiting = 0;  // slots that wait for the bus to be free

    // Disturbances.
    std::vector<uint32_t> nextFlips;
    std::vector<std::pair<const CanNode*, uint32_t>> nextLocalFlips;
    std::vector<Hold> holds;
    double noiseRate = 0;
    std::mt19937_64 noise;
    uint64_t noiseGap = 0;  // undisturbed frame bits before the next noise flip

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
        Nanos at = Never;
        for (const Hold& hold : holds) {
            if (hold.to > idleSince) {
                at = std::min(at, std::max(hold.from, idleSince));
            }
        }
        return at;
    }

    Nanos NextEvent() const {
        const Nanos next = std::min({SegmentEventAt(), aloneNext, checkAt, readyAt});
        if (freeNext == Never && holds.empty()) [[likely]] {
            return next;
        }
        return std::min({next, freeNext, HoldStartAt()});
    }

    void CheckAt(Nanos t) { checkAt = std::min(checkAt, t); }

    void RecomputeAloneNext() {
        aloneNext = Never;
        for (const Slot& slot : slots) {
            if (slot.node != nullptr && slot.alone.active) {
                aloneNext = std::min(aloneNext, slot.alone.NextAt());
            }
        }
    }

    // A node that takes part in the segment's frame other than as its sender: it may
    // acknowledge it and receives it when it is sent.
    bool Listens(const Slot& slot) const {
        return slot.node != nullptr && slot.node != transfer.sender && slot.connected && !slot.alone.active &&
               slot.freeLeft == 0 && slot.connectedSince <= transfer.start &&
               slot.node->BitPeriod() == transfer.period;
    }

    void Notify(const BusEvent& event) {
        for (size_t i = 0; i < observers.size(); ++i) {
            observers[i](event);
        }
    }

    // ---- Waiting for the bus to be free -----------------------------------------

    // When a slot's wait ends if nothing disturbs it.
    Nanos FreeAt(const Slot& slot) const {
        const Nanos period = slot.node != nullptr ? slot.node->BitPeriod() : 0;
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
        const Nanos period = slot.node != nullptr ? slot.node->BitPeriod() : 0;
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

    void StartTransfer(CanNode* sender, const CanFrame& frame, Nanos period, Nanos t) {
        transfer.phase = Transfer::Phase::ToAckSlot;
        transfer.sender = sender;
        transfer.frame = frame;
        transfer.period = period;
        transfer.start = t;
        transfer.stuffedBits = lastBits.Of(frame);
        transfer.ackAt = t + (transfer.stuffedBits + ToAckSlotEndBits) * period;
        transfer.acknowledged = false;
        transfer.receivedAt = Never;
        transfer.sentAt = Never;
        transfer.senderLeft = false;
        ResetPlay();
        FreeAtActivityStart(t);
        Activity(true);
        if (!transfer.disturbance.flips.empty() || !transfer.localFlips.empty() ||
            transfer.disturbance.holdTo != 0) [[unlikely]] {
            transfer.disturbance = WireDisturbance{};
            transfer.localFlips.clear();
        }
        if (!nextFlips.empty() || !nextLocalFlips.empty() || !holds.empty() || noiseRate > 0) [[unlikely]] {
            TakeDisturbances();
            if (!transfer.disturbance.flips.empty() || !transfer.localFlips.empty() ||
                transfer.disturbance.holdTo != 0) {
                Play();
            }
        }
    }

    // Bus activity with no frame behind it: a hold on the idle segment.
    void StartDisturbance(Nanos t) {
        Nanos period = 0;
        for (const Slot& slot : slots) {
            if (slot.node != nullptr && slot.connected && slot.freeLeft == 0 && !slot.alone.active &&
                slot.node->BitPeriod() != 0) {
                period = slot.node->BitPeriod();
                break;
            }
        }
        if (period == 0) {
            // Nobody to disturb: the hold only keeps the bus from being free.
            holds.erase(
                std::remove_if(holds.begin(), holds.end(), [t](const Hold& h) { return h.from <= t; }),
                holds.end());
            idleSince = t;
            return;
        }
        transfer.phase = Transfer::Phase::ToEnd;
        transfer.sender = nullptr;
        transfer.frame = CanFrame{};
        transfer.period = period;
        transfer.start = t;
        ResetPlay();
        FreeAtActivityStart(t);
        Activity(true);
        TakeDisturbances();
        Play();
    }

    // Moves the disturbances that touch the frame starting now into it.
    void TakeDisturbances() {
        WireDisturbance& d = transfer.disturbance;
        d = WireDisturbance{};
        d.flips = std::move(nextFlips);
        nextFlips.clear();
        transfer.localFlips = std::move(nextLocalFlips);
        nextLocalFlips.clear();
        const uint32_t frameBits =
            transfer.sender != nullptr ? transfer.stuffedBits + AcknowledgedTailBits : 0;
        if (noiseRate > 0 && frameBits != 0) {
            std::geometric_distribution<uint64_t> gap(noiseRate);
            uint64_t at = noiseGap;
            while (at < frameBits) {
                d.flips.push_back(static_cast<uint32_t>(at));
                at += 1 + gap(noise);
            }
            noiseGap = at - frameBits;
        }
        std::sort(d.flips.begin(), d.flips.end());
        const Nanos start = transfer.start;
        const Nanos period = transfer.period;
        for (const Hold& hold : holds) {
            if (hold.to > start && hold.from < start + Nanos{MaxFrameBits} * period) {
                d.holdFrom = hold.from <= start ? 0 : static_cast<uint32_t>((hold.from - start) / period);
                d.holdTo = static_cast<uint32_t>(
                    std::min<Nanos>((hold.to - start + period - 1) / period, UINT32_MAX));
                break;
            }
        }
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
        if (!transfer.snapshot) {
            TakeSnapshot();
        }
        const std::vector<WireNode>& nodes = transfer.wireNodes;
        transfer.disturbance.localFlips.clear();
        for (const auto& [reader, bit] : transfer.localFlips) {
            const auto at = std::find(transfer.players.begin(), transfer.players.end(), reader);
            if (at != transfer.players.end()) {
                transfer.disturbance.localFlips.push_back(
                    {bit, static_cast<size_t>(at - transfer.players.begin())});
            }
        }
        transfer.outcome =
            PlayWire(transfer.sender != nullptr ? &transfer.frame : nullptr, nodes, transfer.disturbance);
        transfer.played = true;
        transfer.phase = Transfer::Phase::ToEnd;
        transfer.endAt = transfer.start + Nanos{transfer.outcome.bits} * transfer.period;
        BuildDeliveries();
        // A replay has the same past: what was given before stays given.
        transfer.delivered = std::min(transfer.delivered, transfer.deliveries.size());
        NextEffect();
        // The holds this activity used up are gone.
        const Nanos end = transfer.endAt;
        holds.erase(std::remove_if(holds.begin(), holds.end(), [end](const Hold& h) { return h.to <= end; }),
                    holds.end());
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
    bool Left(CanNode* node) { return Find(node) == nullptr || node->BitPeriod() != transfer.period; }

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
            transfer.disturbance = WireDisturbance{};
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
                transfer.disturbance = WireDisturbance{};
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
        if (!holds.empty()) {
            holds.erase(std::remove_if(holds.begin(), holds.end(), [t](const Hold& h) { return h.to <= t; }),
                        holds.end());
        }
    }

    void FinishPlain(Nanos t) {
        CanNode* const sender = transfer.sender;
        const bool sent = transfer.acknowledged;
        BusEvent event{sent ? BusEvent::Kind::Frame : BusEvent::Kind::AckError,
                       transfer.start,
                       t,
                       transfer.frame,
                       sender,
                       false};
        (sent ? bus.framesSent_ : bus.ackErrors_).fetch_add(1, std::memory_order_relaxed);
        if (sent) {
            DeliverPlain(t);  // (both are due by now)
            Notify(event);
            transfer.sender = nullptr;
            if (Find(sender) != nullptr) {
                Suspend(sender, t);
            }
            return;
        }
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
                if (node->BitPeriod() == slot.alone.period) {
                    node->BusErrorDetected(slot.alone.ackError);
                }
                continue;
            }
            slot.alone.active = false;
            node->WireActivity(false, true);
            if (node->BitPeriod() != slot.alone.period) {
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
        if (transfer.phase == Transfer::Phase::Idle) {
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
                const Nanos p = slot.node->BitPeriod();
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
                StartTransfer(winner, *frame, period, t);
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
            const Nanos p = slot.node->BitPeriod();
            const CanFrame* pending = p != 0 ? slot.node->PendingTransmission() : nullptr;
            if (pending != nullptr) {
                // A repetition of the same frame keeps its bit count.
                const uint32_t stuffed = slot.alone.stuffedBits != 0 && slot.alone.frame == *pending
                                             ? slot.alone.stuffedBits
                                             : StuffedBitsThroughCrc(*pending);
                slot.alone =
                    AloneAttempt{true, *pending, p, t, t + (stuffed + AckErrorTailBits) * p, stuffed};
                slot.node->WireActivity(true, true);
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
                slot.freeLeft != 0 || slot.suspendUntil > t || slot.node->BitPeriod() != period) {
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
            const Nanos t = NextEvent();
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
            } else if (!holds.empty() && HoldStartAt() == t) {
                StartDisturbance(t);
            } else {
                Scan(t);
            }
        }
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
    if (node == nullptr || impl_->Find(node) != nullptr) {
        return;
    }
    impl_->slots.push_back(Slot{node, true, Time(), AloneAttempt{}});
    impl_->CheckAt(Time());
    machine_.Reschedule(this);
}

void CanBus::Detach(CanNode* node) {
    std::lock_guard lock(machine_.Lock());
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
    impl_->RecomputeAloneNext();
    impl_->RecomputeFreeNext();
    machine_.Reschedule(this);
}

void CanBus::SetConnected(CanNode* node, bool connected) {
    std::lock_guard lock(machine_.Lock());
    Slot* slot = impl_->Find(node);
    if (slot == nullptr || slot->connected == connected) {
        return;
    }
    const Nanos now = Time();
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
    impl_->CheckAt(Time());
    machine_.Reschedule(this);
}

void CanBus::KickAt(Nanos at) {
    std::lock_guard lock(machine_.Lock());
    impl_->CheckAt(std::max(at, Time()));
    machine_.Reschedule(this);
}

void CanBus::AddObserver(std::function<void(const BusEvent&)> observer) {
    std::lock_guard lock(machine_.Lock());
    impl_->observers.push_back(std::move(observer));
}

void CanBus::CorruptNextFrame(uint32_t bit) {
    std::lock_guard lock(machine_.Lock());
    Transfer& transfer = impl_->transfer;
    const Nanos now = Time();
    if (transfer.phase != Transfer::Phase::Idle && transfer.period != 0 &&
        transfer.start + Nanos{bit} * transfer.period >= now) {
        // The frame on the wire has not reached the bit yet: play it again with it.
        transfer.disturbance.flips.push_back(bit);
        std::sort(transfer.disturbance.flips.begin(), transfer.disturbance.flips.end());
        impl_->Play();
    } else {
        impl_->nextFlips.push_back(bit);
    }
    machine_.Reschedule(this);
}

void CanBus::CorruptNextFrameFor(const CanNode* reader, uint32_t bit) {
    std::lock_guard lock(machine_.Lock());
    Transfer& transfer = impl_->transfer;
    const Nanos now = Time();
    if (transfer.phase != Transfer::Phase::Idle && transfer.period != 0 &&
        transfer.start + Nanos{bit} * transfer.period >= now) {
        transfer.localFlips.emplace_back(reader, bit);
        impl_->Play();
    } else {
        impl_->nextLocalFlips.emplace_back(reader, bit);
    }
    machine_.Reschedule();
}

void CanBus::HoldDominant(Nanos from, Nanos duration) {
    std::lock_guard lock(machine_.Lock());
    if (duration == 0) {
        return;
    }
    const Nanos now = Time();
    from = std::max(from, now);
    impl_->holds.push_back(Hold{from, from + duration});
    Transfer& transfer = impl_->transfer;
    if (transfer.phase != Transfer::Phase::Idle && transfer.disturbance.holdTo == 0 &&
        from < transfer.start + Nanos{MaxFrameBits} * transfer.period) {
        const uint32_t fromBit = static_cast<uint32_t>((from - transfer.start) / transfer.period);
        transfer.disturbance.holdFrom = fromBit;
        transfer.disturbance.holdTo = static_cast<uint32_t>(std::min<Nanos>(
            (from + duration - transfer.start + transfer.period - 1) / transfer.period, UINT32_MAX));
        impl_->Play();
    }
    machine_.Reschedule(this);
}

void CanBus::SetNoise(double bitErrorRate, uint64_t seed) {
    std::lock_guard lock(machine_.Lock());
    impl_->noiseRate = std::clamp(bitErrorRate, 0.0, 1.0);
    impl_->noise.seed(seed);
    if (impl_->noiseRate > 0) {
        impl_->noiseGap = std::geometric_distribution<uint64_t>(impl_->noiseRate)(impl_->noise);
    }
}

void CanBus::ReportErrorState(const CanNode* node, const NodeErrorState& state) {
    std::lock_guard lock(machine_.Lock());
    const Nanos now = Time();
    BusEvent event{BusEvent::Kind::StateChange, now, now, CanFrame{}, nullptr, false};
    event.node = node;
    event.state = state;
    impl_->Notify(event);
}

void CanBus::AwaitBusFree(CanNode* node, uint32_t occurrences) {
    std::lock_guard lock(machine_.Lock());
    Slot* slot = impl_->Find(node);
    if (slot == nullptr) {
        return;
    }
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

uint32_t CanBus::FrameBits(const CanFrame& frame) {
    return StuffedBitsThroughCrc(frame) + AcknowledgedTailBits;
}

uint32_t CanBus::AckErrorBits(const CanFrame& frame) {
    return StuffedBitsThroughCrc(frame) + AckErrorTailBits;
}

uint32_t CanBus::WireBits(const CanFrame& frame, std::array<uint8_t, MaxFrameBits>& bits) {
    WireWriter out(bits.data());
    WriteCoveredFields(frame, out);
    out.CrcSequence();
    out.Plain(Recessive, CrcDelimiterBits);
    out.Plain(Dominant, AckSlotBits);  // overwritten by the acknowledging receivers
    out.Plain(Recessive, AckDelimiterBits + EndOfFrameBits + IntermissionBits);
    return out.Count();
}

Nanos CanBus::NextEventAt() {
    return impl_->NextEvent();
}

void CanBus::RunUntil(Nanos now) {
    std::lock_guard lock(machine_.Lock());
    impl_->Run(now);
}

}  // namespace sim
