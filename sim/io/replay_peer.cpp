#include "sim/io/replay_peer.h"

#include <mutex>

#include "sim/machine/machine.h"

namespace sim {

std::vector<ReplayPeer::Entry> ReplayPeer::ScriptOf(const CandumpLog& log, Nanos start) {
    std::vector<Entry> script;
    script.reserve(log.frames.size());
    for (const CandumpLog::Entry& entry : log.frames) {
        const Nanos after = entry.content.at > log.start ? entry.content.at - log.start : 0;
        script.push_back(Entry{start + after, entry.content.frame});
    }
    return script;
}

ReplayPeer::ReplayPeer(CanBus& bus, std::vector<Entry> script, std::function<Nanos()> bitPeriod)
    : CanPeer(bus, 0), script_(std::move(script)), bitPeriod_(std::move(bitPeriod)) {
    bus_.Attach(this);
}

ReplayPeer::~ReplayPeer() {
    bus_.Detach(this);
}

size_t ReplayPeer::Total() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return script_.size();
}

size_t ReplayPeer::Sent() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return next_;
}

uint64_t ReplayPeer::Failed() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return failed_;
}

bool ReplayPeer::Done() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return next_ == script_.size();
}

Nanos ReplayPeer::BitPeriod() {
    return bitPeriod_ ? bitPeriod_() : 0;
}

const CanFrame* ReplayPeer::PendingTransmission() {
    if (next_ == script_.size() || script_[next_].at > bus_.Time()) {
        return nullptr;
    }
    return &script_[next_].frame;
}

void ReplayPeer::TransmissionDone(bool acknowledged) {
    if (!acknowledged) {
        ++failed_;
    } else if (next_ < script_.size()) {
        ++next_;
    }
}

Nanos ReplayPeer::NextTransmissionAt() {
    return next_ == script_.size() ? UINT64_MAX : script_[next_].at;
}

}  // namespace sim
