// Plays recorded traffic onto a bus segment: frames handed out one at a time by a
// source (a candump log read as a stream), each with the time it is due. Like a
// controller it sends each frame no earlier than its time and only after the frame
// before it has been acknowledged, and repeats an unacknowledged frame. It runs at the
// bit period of a source it is given (the segment's controllers), so it stays off the
// wire while they are in reset mode and follows their bit rate.
//
// A frame that is only late (the frames before it took the bus) is never given up. A
// replay whose frame has been due for the stall limit while none of its frames was
// acknowledged cannot get on the bus (nobody acknowledges it, or another node keeps
// the bus with frames of higher priority): it gives up that frame and every one after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/bus/can_peers.h"
#include "sim/io/candump.h"

namespace sim {

class ReplayPeer final : public CanPeer {
  public:
    struct Entry {
        Nanos at;
        CanFrame frame;
    };
    // Hands out the next frame in order; false when there is none left. Called under
    // the machine lock.
    using Source = std::function<bool(Entry&)>;

    // A peer made `waiting` takes no frame from its source until Begin().
    ReplayPeer(CanBus& bus, Source source, std::function<Nanos()> bitPeriod, Nanos stallLimit,
               bool waiting = false);
    ~ReplayPeer() override;

    uint64_t Sent() const;    // frames acknowledged
    uint64_t Failed() const;  // attempts that went unacknowledged
    // Starts a waiting replay (machine lock held); the source's times count from now.
    void Begin();
    bool Waiting() const;  // made waiting, and not begun yet
    bool Done() const;     // every frame acknowledged, or the rest given up
    bool GaveUp() const;   // the replay stalled and gave up the rest
    // Gives up the rest when the replay has stalled by the machine's time now; true
    // when it has (now or before).
    bool GiveUpIfStalled();

    Nanos BitPeriod() override;
    const CanFrame* PendingTransmission() override;
    void TransmissionDone(bool acknowledged) override;
    Nanos NextTransmissionAt() override;

  private:
    void TakeNext();

    Source source_;
    std::function<Nanos()> bitPeriod_;
    Nanos stallLimit_;
    Entry current_{};
    bool hasCurrent_ = false;
    bool waiting_ = false;
    bool gaveUp_ = false;
    uint64_t sent_ = 0;
    uint64_t failed_ = 0;
    Nanos lastAcknowledged_ = 0;
};

// Maps the times of a log to the times of a run: each frame at its time after the
// log's first good line, counted from the start of the run. A line stamped earlier
// than the latest before it goes right after the frame before it; a gap longer than
// the longest gap is shortened to it, so that a log with a hole in its times does not
// keep the run idle for as long.
class ReplayClock {
  public:
    ReplayClock(Nanos logStart, Nanos runStart, Nanos maxGap);
    // The run time a frame stamped `at` is due; `shortened` is set to the time cut
    // from the gap before it (0 when none was cut).
    Nanos Due(Nanos at, Nanos& shortened);
    Nanos Shortened() const { return shortenedTotal_; }  // all time cut from gaps

  private:
    Nanos logStart_;
    Nanos logLatest_;
    Nanos runStart_;
    Nanos maxGap_;
    Nanos shortenedTotal_ = 0;
};

}  // namespace sim
