// The receive ring of a port, shared without a lock by the interrupt routine (the
// only writer of slots) and client threads (pop, count, clear). Every move of the
// ring is here; docs/RING_PROTOCOL.md explains why it holds on every interleaving.
//
// ringIn, ringOut and a change tag live in one 64-bit word, ringPos. Every move of
// the ring is one compare-and-swap on that word that also increments the tag:
//  - push (routine): fill slot ringIn, then move ringIn on, and ringOut too when the
//    ring was full (the oldest frame dropped). If a client moved the ring meanwhile,
//    the swap fails and the routine retries at once with the new position; it never
//    waits for a client.
//  - pop (client): copy slot ringOut, then move ringOut on. If the routine moved the
//    ring meanwhile the swap fails and the copy, which may have raced with a refill
//    of that slot, is thrown away and taken again, at most RetryLimit times.
//  - clear (client): set both indices to 0 in one swap, at most RetryLimit tries; a
//    ring already at (0, 0) is left alone. A push in flight then fails its swap,
//    carries its new frame to slot 0 and publishes only that one, so no stale frame
//    comes back.
// The tag makes every swap fail after any other move, however many moves happened.
// Publishing swaps are release operations and readers load the word with acquire,
// so a slot is complete before a reader can see it, on any processor.
#pragma once

#include <cstdint>

#include "driver/board_table.h"
#include "driver/frame_coding.h"

namespace vorncan {

// ---- Ring position word --------------------------------------------------------------
// bits 0-15: ringIn (next slot to fill), bits 16-31: ringOut (oldest unread slot),
// bits 32-63: a tag that every move increments, so a compare-and-swap never mistakes
// a ring that moved on and came back for one that did not move.
struct RingPos {
    uint16_t ringIn;
    uint16_t ringOut;
    uint32_t tag;
};

constexpr uint64_t PackRingPos(RingPos pos) {
    return static_cast<uint64_t>(pos.ringIn) | (static_cast<uint64_t>(pos.ringOut) << 16) |
           (static_cast<uint64_t>(pos.tag) << 32);
}
constexpr RingPos UnpackRingPos(uint64_t word) {
    return RingPos{static_cast<uint16_t>(word & 0xFFFF), static_cast<uint16_t>((word >> 16) & 0xFFFF),
                   static_cast<uint32_t>(word >> 32)};
}
constexpr uint16_t RingNext(uint16_t index) {
    return index + 1 == RingSize ? 0 : static_cast<uint16_t>(index + 1);
}
constexpr uint16_t RingFill(RingPos pos) {
    return pos.ringIn >= pos.ringOut ? static_cast<uint16_t>(pos.ringIn - pos.ringOut)
                                     : static_cast<uint16_t>(pos.ringIn + RingSize - pos.ringOut);
}

inline uint64_t LoadRingPos(BoardEntry& entry, uint32_t port) {
    return LoadAcquire(entry.ringPos[port]);
}

// Every move of the ring is this swap, with acquire and release order:
//  - release: the slot stores a push made before its swap are visible to whoever
//    loads the word with the new ringIn. A relaxed swap would let a processor that
//    does not keep stores in order (ARM, POWER) show the index before the frame, and
//    a pop would copy a slot still half written; x86 keeps stores in order, so no
//    test on it can tell, which is why the order is stated here and checked in the
//    ring's model (its RELAXED variant finds the frame missing behind its index).
//  - acquire: a pop's or clear's copy of the slots comes after it found the word, so
//    it reads the slots the word speaks of; the failure order is acquire too, as the
//    retry reads the slots again at the word it got back.
inline bool SwapRingPos(BoardEntry& entry, uint32_t port, uint64_t& seen, RingPos next) {
    return CompareSwapShared(entry.ringPos[port], seen, PackRingPos(next));
}

// Carries the frame a push wrote into `from` over to `to`, field by field with atomic
// accesses (routine only). Only what the push wrote goes along: a remote frame has no
// data bytes, a data frame `length` of them, so `to` keeps the rest of its own bytes.
inline void CarryPushedFrame(CanPacket& to, CanPacket& from) {
    const uint8_t rtr = LoadShared(from.rtr);
    const uint8_t length = LoadShared(from.length);
    StoreShared(to.extended, LoadShared(from.extended));
    StoreShared(to.id, LoadShared(from.id));
    StoreShared(to.rtr, rtr);
    StoreShared(to.length, length);
    const uint8_t dataBytes = rtr != 0 ? 0 : length;
    for (uint8_t i = 0; i < dataBytes; ++i) {
        StoreShared(to.data[i], LoadShared(from.data[i]));
    }
    StoreShared(to.timestamp, LoadShared(from.timestamp));
}

// Publishes the frame the routine has just written into slot `filled` (the slot at
// ringIn when it started).
inline void PublishRxFrame(BoardEntry& entry, uint32_t port, uint64_t seen, uint16_t filled) {
    for (;;) {
        RingPos pos = UnpackRingPos(seen);
        if (pos.ringIn != filled) {
            // A clear moved ringIn: the frame goes to the new ringIn instead.
            CarryPushedFrame(entry.rxRing[port][pos.ringIn], entry.rxRing[port][filled]);
            filled = pos.ringIn;
        }
        const uint16_t in = RingNext(pos.ringIn);
        const bool full = in == pos.ringOut;
        const RingPos next{in, full ? RingNext(pos.ringOut) : pos.ringOut, pos.tag + 1};
        if (SwapRingPos(entry, port, seen, next)) {
            if (full) {
                StoreShared(entry.ringDropped[port], LoadShared(entry.ringDropped[port]) + 1);
            }
            return;
        }
    }
}

// Takes the frame waiting in a port's controller into the slot at ringIn.
inline void PushRxFrame(uint8_t board, BoardEntry& entry, uint8_t port, uint8_t* ctl) {
    const uint64_t seen = LoadRingPos(entry, port);
    const uint16_t in = UnpackRingPos(seen).ringIn;
    CanPacket& slot = entry.rxRing[port][in];
    DecodeRxFrame(ctl, RxTarget{&slot.extended, &slot.id, &slot.rtr, &slot.length, slot.data});
    StoreShared(slot.timestamp,
                StampRxFrame(board, port, LoadShared(slot.extended), LoadShared(slot.length)));
    PublishRxFrame(entry, port, seen, in);
}

// Copies the oldest frame into `out` (all eight data bytes, as the slot holds them)
// and moves ringOut past it. False when the ring is empty, and after RetryLimit lost
// swaps, which leaves the frames where they are.
inline bool PopRxFrame(BoardEntry& entry, uint32_t port, CanPacket& out) {
    uint64_t seen = LoadRingPos(entry, port);
    for (uint32_t attempt = 0; attempt < RetryLimit; ++attempt) {
        const RingPos pos = UnpackRingPos(seen);
        if (pos.ringIn == pos.ringOut) {
            return false;
        }
        CanPacket& slot = entry.rxRing[port][pos.ringOut];
        out.extended = LoadShared(slot.extended);
        out.id = LoadShared(slot.id);
        out.rtr = LoadShared(slot.rtr);
        out.length = LoadShared(slot.length);
        for (uint32_t i = 0; i < sizeof out.data; ++i) {
            out.data[i] = LoadShared(slot.data[i]);
        }
        out.timestamp = LoadShared(slot.timestamp);
        if (SwapRingPos(entry, port, seen, RingPos{pos.ringIn, RingNext(pos.ringOut), pos.tag + 1})) {
            return true;
        }
    }
    return false;
}

inline uint16_t RingCount(BoardEntry& entry, uint32_t port) {
    return RingFill(UnpackRingPos(LoadRingPos(entry, port)));
}

// Empties a port's ring in one move and starts it again at slot 0, wherever its
// indices stood, so the next frame always goes into slot 0 (a remote frame there
// carries slot 0's earlier data bytes, never those of wherever the ring had got to).
// Frames it held are counted in ringCleared.
inline void ClearRing(BoardEntry& entry, uint32_t port) {
    uint64_t seen = LoadRingPos(entry, port);
    for (uint32_t attempt = 0; attempt < RetryLimit; ++attempt) {
        const RingPos pos = UnpackRingPos(seen);
        // A ring already at (0, 0) is left as it is: a swap would change nothing and only
        // make a push in flight fail, so a client clearing it in a loop never holds the
        // routine up.
        if (pos.ringIn == 0 && pos.ringOut == 0) {
            return;
        }
        if (SwapRingPos(entry, port, seen, RingPos{0, 0, pos.tag + 1})) {
            AddShared(entry.ringCleared[port], static_cast<uint32_t>(RingFill(pos)));
            return;
        }
    }
}

}  // namespace vorncan
