// The faults that tests and scenarios inject on a segment: wire bits inverted as every
// node reads them or as one node does, the wire held dominant for a while, and random
// noise on the frames. The segment keeps them here until the frame they touch starts,
// then hands them to the wire model (wire.h) as that frame's disturbance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "sim/machine/device.h"

namespace sim {

class CanNode;

// What disturbs one frame on the wire, in wire bits from its start of frame (stuff
// bits counted, the error and overload frames that follow included).
struct WireDisturbance {
    struct LocalFlip {
        uint32_t bit;
        size_t node;
    };
    std::vector<uint32_t> flips;        // wire bits inverted, ascending
    std::vector<LocalFlip> localFlips;  // bits only one node reads inverted
    uint32_t holdFrom = 0;              // wire bits driven dominant: [holdFrom, holdTo)
    uint32_t holdTo = 0;
};

// A wire bit that only `reader` reads inverted.
struct NodeFlip {
    const CanNode* reader;
    uint32_t bit;
};

// A dominant hold in virtual time: [from, to).
struct DominantHold {
    Nanos from;
    Nanos to;
};

// The disturbance of the frame on the wire: its flips by node are placed on the
// nodes that play it each time it is played.
struct FrameDisturbance {
    WireDisturbance wire;
    std::vector<NodeFlip> byNode;

    bool Any() const { return !wire.flips.empty() || !byNode.empty() || wire.holdTo != 0; }
    void Clear();
    // Inverts one more wire bit, kept in order.
    void AddFlip(uint32_t bit);
    // Drives the bits a hold covers dominant, in a frame that started at `start`.
    void AddHold(const DominantHold& hold, Nanos start, Nanos period);
    // Places the flips by node on the players (indices into `players`); a node that
    // does not play drops its flips.
    void PlaceOn(const std::vector<CanNode*>& players);
};

// The disturbances waiting on a segment for the frames they touch.
class Disturbances {
  public:
    void FlipNext(uint32_t bit) { flips_.push_back(bit); }
    void FlipNextFor(const CanNode* reader, uint32_t bit) { byNode_.push_back({reader, bit}); }
    void Hold(const DominantHold& hold) { holds_.push_back(hold); }
    // `bitErrorRate` 0 switches the noise off; the generator is seeded so a run repeats.
    void SetNoise(double bitErrorRate, uint64_t seed);

    // Whether anything may touch the next frame.
    bool Pending() const { return !flips_.empty() || !byNode_.empty() || !holds_.empty() || noiseRate_ > 0; }
    bool Holds() const { return !holds_.empty(); }
    // When the first hold starts on a segment idle since `idleSince`; UINT64_MAX for none.
    Nanos HoldStartAt(Nanos idleSince) const;

    // Moves what touches a frame starting at `start` into `frame`: the flips waiting,
    // the noise on its `frameBits` bits (0: no frame, only bus activity, which noise
    // does not touch) and the first hold within its reach.
    void TakeFor(Nanos start, Nanos period, uint32_t frameBits, FrameDisturbance& frame);
    // Drops the holds that end by `t`, or those that start by `t`.
    void DropHoldsEndingBy(Nanos t);
    void DropHoldsStartingBy(Nanos t);

  private:
    std::vector<uint32_t> flips_;
    std::vector<NodeFlip> byNode_;
    std::vector<DominantHold> holds_;
    double noiseRate_ = 0;
    std::mt19937_64 noise_;
    uint64_t noiseGap_ = 0;  // undisturbed frame bits before the next noise flip
};

}  // namespace sim
