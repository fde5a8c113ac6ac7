#include "sim/bus/can_peers.h"

#include <algorithm>
#include <mutex>

#include "sim/machine/machine.h"

namespace sim {

// ---- CanPeer ------------------------------------------------------------------------

CanPeer::~CanPeer() {
    bus_.Detach(this);
}

void CanPeer::SetBitPeriod(Nanos bitPeriod) {
    std::lock_guard lock(bus_.GetMachine().Lock());
    bitPeriod_ = bitPeriod;
    bus_.Kick();
}

void CanPeer::SetAcknowledging(bool on) {
    std::lock_guard lock(bus_.GetMachine().Lock());
    acknowledging_ = on;
    stopAcknowledgingAt_ = UINT64_MAX;
}

void CanPeer::StopAcknowledgingAt(Nanos at) {
    std::lock_guard lock(bus_.GetMachine().Lock());
    stopAcknowledgingAt_ = at;
}

uint64_t CanPeer::FramesReceived() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return framesReceived_;
}

bool CanPeer::Acknowledges() {
    return acknowledging_ && bus_.Time() < stopAcknowledgingAt_;
}

void CanPeer::FrameReceived(const CanFrame& /*frame*/) {
    ++framesReceived_;
}

// ---- AckPeer ------------------------------------------------------------------------

AckPeer::AckPeer(CanBus& bus, Nanos bitPeriod) : CanPeer(bus, bitPeriod) {
    bus_.Attach(this);
}

AckPeer::~AckPeer() {
    bus_.Detach(this);
}

// ---- ScriptedPeer -------------------------------------------------------------------

ScriptedPeer::ScriptedPeer(CanBus& bus, Nanos bitPeriod, std::vector<Entry> script)
    : CanPeer(bus, bitPeriod), script_(std::move(script)) {
    std::stable_sort(script_.begin(), script_.end(),
                     [](const Entry& a, const Entry& b) { return a.at < b.at; });
    sentAt_.reserve(script_.size());
    bus_.Attach(this);
}

ScriptedPeer::~ScriptedPeer() {
    bus_.Detach(this);
}

void ScriptedPeer::Send(Nanos at, const CanFrame& frame) {
    std::lock_guard lock(bus_.GetMachine().Lock());
    // Keep the waiting frames in time order behind the head, which may be on the wire
    // already: a frame due earlier than the head still goes after it.
    const size_t head = next_ < script_.size() ? next_ + 1 : next_;
    const auto from = script_.begin() + static_cast<std::ptrdiff_t>(head);
    const auto place = std::upper_bound(from, script_.end(), at,
                                        [](Nanos when, const Entry& entry) { return when < entry.at; });
    script_.insert(place, Entry{at, frame});
    // Nothing changes for the segment before the frame is due.
    bus_.KickAt(at);
}

void ScriptedPeer::Cancel() {
    std::lock_guard lock(bus_.GetMachine().Lock());
    script_.resize(next_);
    bus_.Kick();
}

size_t ScriptedPeer::Sent() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return next_;
}

size_t ScriptedPeer::Waiting() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return script_.size() - next_;
}

uint64_t ScriptedPeer::Failed() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return failed_;
}

std::vector<Nanos> ScriptedPeer::SentAt() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return sentAt_;
}

const CanFrame* ScriptedPeer::PendingTransmission() {
    if (next_ == script_.size() || script_[next_].at > bus_.Time()) {
        return nullptr;
    }
    return &script_[next_].frame;
}

void ScriptedPeer::TransmissionDone(bool acknowledged) {
    if (!acknowledged) {
        ++failed_;
        return;
    }
    if (next_ < script_.size()) {
        sentAt_.push_back(bus_.Time());
        ++next_;
    }
}

Nanos ScriptedPeer::NextTransmissionAt() {
    return next_ == script_.size() ? UINT64_MAX : script_[next_].at;
}

// ---- RecordingPeer ------------------------------------------------------------------

RecordingPeer::RecordingPeer(CanBus& bus, Nanos bitPeriod) : CanPeer(bus, bitPeriod) {
    bus_.Attach(this);
}

RecordingPeer::~RecordingPeer() {
    bus_.Detach(this);
}

std::vector<RecordingPeer::Received> RecordingPeer::Frames() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return frames_;
}

void RecordingPeer::Clear() {
    std::lock_guard lock(bus_.GetMachine().Lock());
    frames_.clear();
}

void RecordingPeer::FrameReceived(const CanFrame& frame) {
    CanPeer::FrameReceived(frame);
    frames_.push_back(Received{frame, bus_.Time()});
}

}  // namespace sim
