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
    bus_.CatchUp();
    bitPeriod_ = bitPeriod;
    bus_.Kick();
}

void CanPeer::SetAcknowledging(bool on) {
    std::lock_guard lock(bus_.GetMachine().Lock());
    bus_.CatchUp();
    acknowledging_ = on;
    stopAcknowledgingAt_ = UINT64_MAX;
    bus_.Kick();
}

void CanPeer::StopAcknowledgingAt(Nanos at) {
    std::lock_guard lock(bus_.GetMachine().Lock());
    bus_.CatchUp();
    stopAcknowledgingAt_ = at;
    bus_.Kick();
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
    : CanPeer(bus, bitPeriod) {
    std::stable_sort(script.begin(), script.end(),
                     [](const Entry& a, const Entry& b) { return a.at < b.at; });
    queue_.assign(script.begin(), script.end());
    bus_.Attach(this);
}

ScriptedPeer::~ScriptedPeer() {
    bus_.Detach(this);
}

void ScriptedPeer::Send(Nanos at, const CanFrame& frame) {
    std::lock_guard lock(bus_.GetMachine().Lock());
    bus_.CatchUp();
    // Keep the waiting frames in time order behind the first, which may be on the wire
    // already: a frame due earlier than the first still goes after it.
    const bool first = queue_.empty();
    if (first || queue_.back().at <= at) {
        queue_.push_back(Entry{at, frame});
    } else {
        const auto place = std::upper_bound(queue_.begin() + 1, queue_.end(), at,
                                            [](Nanos when, const Entry& entry) { return when < entry.at; });
        queue_.insert(place, Entry{at, frame});
    }
    // Nothing changes for the segment before the frame is due, nor while a frame it
    // already knows of waits before this one.
    if (first) {
        bus_.KickAt(at);
    }
}

void ScriptedPeer::SendSeries(Series series) {
    std::lock_guard lock(bus_.GetMachine().Lock());
    bus_.CatchUp();
    if (series.count == 0 || !series.frameOf) {
        return;
    }
    const Nanos start = series.start;
    series_.push_back(Running{std::move(series), 0});
    bus_.KickAt(start);
}

void ScriptedPeer::Cancel() {
    std::lock_guard lock(bus_.GetMachine().Lock());
    bus_.CatchUp();
    queue_.clear();
    series_.clear();
    offered_ = false;
    bus_.Kick();
}

size_t ScriptedPeer::Sent() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return sent_;
}

size_t ScriptedPeer::Waiting() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    size_t waiting = queue_.size();
    for (const Running& running : series_) {
        const uint64_t left = running.series.count - running.next;
        waiting = left > SIZE_MAX - waiting ? SIZE_MAX : waiting + static_cast<size_t>(left);
    }
    return waiting;
}

uint64_t ScriptedPeer::Failed() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return failed_;
}

std::vector<Nanos> ScriptedPeer::SentAt() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    std::vector<Nanos> times(sentAt_.begin() + static_cast<std::ptrdiff_t>(sentAtNext_), sentAt_.end());
    times.insert(times.end(), sentAt_.begin(), sentAt_.begin() + static_cast<std::ptrdiff_t>(sentAtNext_));
    return times;
}

bool ScriptedPeer::Next(size_t& source, Nanos& due) const {
    bool found = !queue_.empty();
    if (found) {
        source = FromQueue;
        due = queue_.front().at;
    }
    for (size_t i = 0; i < series_.size(); ++i) {
        const Nanos at = series_[i].Due();
        if (!found || at < due) {
            found = true;
            source = i;
            due = at;
        }
    }
    return found;
}

const CanFrame* ScriptedPeer::PendingTransmission() {
    if (!offered_) {
        size_t source = FromQueue;
        Nanos due = 0;
        if (!Next(source, due) || due > bus_.Time()) {
            return nullptr;
        }
        offered_ = true;
        offeredFrom_ = source;
        offeredAt_ = due;
        if (source == FromQueue) {
            offeredFrame_ = queue_.front().frame;
        } else {
            const Running& running = series_[source];
            offeredFrame_ = running.series.frameOf(running.next);
        }
    }
    return &offeredFrame_;
}

void ScriptedPeer::TransmissionDone(bool acknowledged) {
    if (!acknowledged) {
        ++failed_;
        return;
    }
    if (!offered_) {
        return;  // cancelled while on the wire
    }
    offered_ = false;
    if (offeredFrom_ == FromQueue) {
        queue_.pop_front();
    } else if (++series_[offeredFrom_].next == series_[offeredFrom_].series.count) {
        series_.erase(series_.begin() + static_cast<std::ptrdiff_t>(offeredFrom_));
    }
    ++sent_;
    if (sentAt_.size() < SentAtKept) {
        sentAt_.push_back(bus_.Time());
    } else {
        sentAt_[sentAtNext_] = bus_.Time();
        sentAtNext_ = (sentAtNext_ + 1) % SentAtKept;
    }
}

Nanos ScriptedPeer::NextTransmissionAt() {
    if (offered_) {
        return offeredAt_;
    }
    size_t source = FromQueue;
    Nanos due = UINT64_MAX;
    return Next(source, due) ? due : UINT64_MAX;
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
