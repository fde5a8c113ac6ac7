#include "sim/io/replay_peer.h"

#include <mutex>

#include "sim/machine/machine.h"

namespace sim {

ReplayPeer::ReplayPeer(CanBus& bus, Source source, std::function<Nanos()> bitPeriod, Nanos stallLimit,
                       bool waiting)
    : CanPeer(bus, 0),
      source_(std::move(source)),
      bitPeriod_(std::move(bitPeriod)),
      stallLimit_(stallLimit),
      waiting_(waiting) {
    if (!waiting_) {
        std::lock_guard lock(bus_.GetMachine().Lock());
        TakeNext();
    }
    bus_.Attach(this);
}

void ReplayPeer::Begin() {
    std::lock_guard lock(bus_.GetMachine().Lock());
    if (!waiting_) {
        return;
    }
    waiting_ = false;
    TakeNext();
    bus_.Kick();
}

bool ReplayPeer::Waiting() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return waiting_;
}

ReplayPeer::~ReplayPeer() {
    bus_.Detach(this);
}

void ReplayPeer::TakeNext() {
    hasCurrent_ = source_ && source_(current_);
}

uint64_t ReplayPeer::Sent() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return sent_;
}

uint64_t ReplayPeer::Failed() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return failed_;
}

bool ReplayPeer::Done() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return !waiting_ && (!hasCurrent_ || gaveUp_);
}

bool ReplayPeer::GaveUp() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return gaveUp_;
}

bool ReplayPeer::GiveUpIfStalled() {
    std::lock_guard lock(bus_.GetMachine().Lock());
    if (waiting_ || gaveUp_ || !hasCurrent_) {
        return gaveUp_;
    }
    // The frame waits since it was due or since the replay's last frame got through,
    // whichever is later: a backlog that moves is not a stall.
    const Nanos waiting = current_.at > lastAcknowledged_ ? current_.at : lastAcknowledged_;
    const Nanos now = bus_.GetMachine().Now();
    if (now < waiting || now - waiting < stallLimit_) {
        return false;
    }
    gaveUp_ = true;
    bus_.Kick();
    return true;
}

Nanos ReplayPeer::BitPeriod() {
    return bitPeriod_ ? bitPeriod_() : 0;
}

const CanFrame* ReplayPeer::PendingTransmission() {
    if (!hasCurrent_ || gaveUp_ || current_.at > bus_.Time()) {
        return nullptr;
    }
    return &current_.frame;
}

void ReplayPeer::TransmissionDone(bool acknowledged) {
    if (!acknowledged) {
        ++failed_;
        return;  // sent again, as a controller does
    }
    if (hasCurrent_) {
        ++sent_;
        lastAcknowledged_ = bus_.Time();
        TakeNext();
    }
}

Nanos ReplayPeer::NextTransmissionAt() {
    return !hasCurrent_ || gaveUp_ ? UINT64_MAX : current_.at;
}

ReplayClock::ReplayClock(Nanos logStart, Nanos runStart, Nanos maxGap)
    : logStart_(logStart), logLatest_(logStart), runStart_(runStart), maxGap_(maxGap) {}

Nanos ReplayClock::Due(Nanos at, Nanos& shortened) {
    shortened = 0;
    if (at > logLatest_) {
        const Nanos gap = at - logLatest_;
        if (gap > maxGap_) {
            shortened = gap - maxGap_;
            shortenedTotal_ += shortened;
        }
        logLatest_ = at;
    }
    return runStart_ + (logLatest_ - logStart_) - shortenedTotal_;
}

}  // namespace sim
