#include "sim/bus/disturbance.h"

#include <algorithm>

#include "sim/bus/frame_bits.h"

namespace sim {

void FrameDisturbance::Clear() {
    wire = WireDisturbance{};
    byNode.clear();
}

void FrameDisturbance::AddFlip(uint32_t bit) {
    wire.flips.push_back(bit);
    std::sort(wire.flips.begin(), wire.flips.end());
}

void FrameDisturbance::AddHold(const DominantHold& hold, Nanos start, Nanos period) {
    wire.holdFrom = hold.from <= start ? 0 : static_cast<uint32_t>((hold.from - start) / period);
    wire.holdTo = static_cast<uint32_t>(std::min<Nanos>((hold.to - start + period - 1) / period, UINT32_MAX));
}

void FrameDisturbance::PlaceOn(const std::vector<CanNode*>& players) {
    wire.localFlips.clear();
    for (const NodeFlip& flip : byNode) {
        const auto at = std::find(players.begin(), players.end(), flip.reader);
        if (at != players.end()) {
            wire.localFlips.push_back({flip.bit, static_cast<size_t>(at - players.begin())});
        }
    }
}

void Disturbances::SetNoise(double bitErrorRate, uint64_t seed) {
    noiseRate_ = std::clamp(bitErrorRate, 0.0, 1.0);
    noise_.seed(seed);
    if (noiseRate_ > 0) {
        noiseGap_ = std::geometric_distribution<uint64_t>(noiseRate_)(noise_);
    }
}

Nanos Disturbances::HoldStartAt(Nanos idleSince) const {
    Nanos at = UINT64_MAX;
    for (const DominantHold& hold : holds_) {
        if (hold.to > idleSince) {
            at = std::min(at, std::max(hold.from, idleSince));
        }
    }
    return at;
}

void Disturbances::TakeFor(Nanos start, Nanos period, uint32_t frameBits, FrameDisturbance& frame) {
    WireDisturbance& d = frame.wire;
    d = WireDisturbance{};
    d.flips = std::move(flips_);
    flips_.clear();
    frame.byNode = std::move(byNode_);
    byNode_.clear();
    if (noiseRate_ > 0 && frameBits != 0) {
        std::geometric_distribution<uint64_t> gap(noiseRate_);
        uint64_t at = noiseGap_;
        while (at < frameBits) {
            d.flips.push_back(static_cast<uint32_t>(at));
            at += 1 + gap(noise_);
        }
        noiseGap_ = at - frameBits;
    }
    std::sort(d.flips.begin(), d.flips.end());
    for (const DominantHold& hold : holds_) {
        if (hold.to > start && hold.from < start + Nanos{frame_bits::MaxFrameBits} * period) {
            frame.AddHold(hold, start, period);
            break;
        }
    }
}

void Disturbances::DropHoldsEndingBy(Nanos t) {
    std::erase_if(holds_, [t](const DominantHold& h) { return h.to <= t; });
}

void Disturbances::DropHoldsStartingBy(Nanos t) {
    std::erase_if(holds_, [t](const DominantHold& h) { return h.from <= t; });
}

}  // namespace sim
