// Plays recorded traffic onto a bus segment: a candump log, each frame at its time
// after the log's first line, counted from a start the caller gives (the start of a
// run). Like a controller it sends each frame no earlier than its time and only after
// the frame before it has been acknowledged, and repeats an unacknowledged frame. It
// runs at the bit period of a source it is given (the segment's controllers), so it
// stays off the wire while they are in reset mode and follows their bit rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/bus/can_peers.h"
#include "sim/io/candump.h"

namespace sim {

class ReplayPeer final : public CanPeer {
  public:
    struct Entry {
        Nanos at;
        CanFrame frame;
    };

    // The frames of a log in file order, each at `start` plus its time after the first
    // good line (a line stamped before the first goes at `start`).
    static std::vector<Entry> ScriptOf(const CandumpLog& log, Nanos start);

    ReplayPeer(CanBus& bus, std::vector<Entry> script, std::function<Nanos()> bitPeriod);
    ~ReplayPeer() override;

    size_t Total() const;     // frames in the script
    size_t Sent() const;      // frames acknowledged
    uint64_t Failed() const;  // attempts that went unacknowledged
    bool Done() const;        // every frame acknowledged

    Nanos BitPeriod() override;
    const CanFrame* PendingTransmission() override;
    void TransmissionDone(bool acknowledged) override;
    Nanos NextTransmissionAt() override;

  private:
    std::vector<Entry> script_;
    std::function<Nanos()> bitPeriod_;
    size_t next_ = 0;
    uint64_t failed_ = 0;
};

}  // namespace sim
