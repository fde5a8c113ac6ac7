// Scripted nodes for a bus segment: the other end of the cable in tests and in the
// runner. Each attaches itself to its segment once fully made and detaches when
// destroyed (so it must go before its segment does). Their methods take the machine
// lock. None is a timed part: a scripted peer tells the segment when its frames are
// due, and the segment asks it then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/bus/can_bus.h"

namespace sim {

// What every peer shares: a bit period and whether it acknowledges. The concrete
// peers attach in their own constructors, so the segment never sees a half-made one.
class CanPeer : public CanNode {
  public:
    ~CanPeer() override;
    CanPeer(const CanPeer&) = delete;
    CanPeer& operator=(const CanPeer&) = delete;

    CanBus& Bus() const { return bus_; }
    void SetBitPeriod(Nanos bitPeriod);
    // Stops or resumes acknowledging from now on.
    void SetAcknowledging(bool on);
    // Stops acknowledging from a virtual time on (frames whose ACK slot ends at or
    // after it go unacknowledged by this peer).
    void StopAcknowledgingAt(Nanos at);
    uint64_t FramesReceived() const;

    Nanos BitPeriod() override { return bitPeriod_; }
    bool Acknowledges() override;
    const CanFrame* PendingTransmission() override { return nullptr; }
    void TransmissionDone(bool /*acknowledged*/) override {}
    void FrameReceived(const CanFrame& frame) override;
    // A peer does nothing at the edges of frames.
    bool SeesFrameEdge(FrameRole /*before*/, FrameRole /*after*/) override { return false; }

  protected:
    CanPeer(CanBus& bus, Nanos bitPeriod) : bus_(bus), bitPeriod_(bitPeriod) {}
    CanBus& bus_;

  private:
    Nanos bitPeriod_;
    bool acknowledging_ = true;
    Nanos stopAcknowledgingAt_ = UINT64_MAX;
    uint64_t framesReceived_ = 0;
};

// Only acknowledges.
class AckPeer final : public CanPeer {
  public:
    AckPeer(CanBus& bus, Nanos bitPeriod);
    ~AckPeer() override;
};

// Sends its frames, each no earlier than its time and after the one before it has
// been acknowledged; an unacknowledged frame is sent again, as a controller does.
// Frames come one by one (Send) or as series that the peer makes one at a time, each
// when it is due (SendSeries), so a peer that sends for hours holds no more than the
// frames waiting now. Of the frames sent it keeps counts and the last few end times.
class ScriptedPeer final : public CanPeer {
  public:
    struct Entry {
        Nanos at;
        CanFrame frame;
    };
    // `count` frames (UINT64_MAX: no end), frame n due at start + n * period and made
    // by frameOf(n) when it is due.
    struct Series {
        Nanos start = 0;
        Nanos period = 0;
        uint64_t count = 0;
        std::function<CanFrame(uint64_t)> frameOf;
    };
    // End times kept by SentAt.
    static constexpr size_t SentAtKept = 1024;

    ScriptedPeer(CanBus& bus, Nanos bitPeriod, std::vector<Entry> script = {});
    ~ScriptedPeer() override;

    // Adds a frame to send at a virtual time (kept in time order after the frames
    // already waiting).
    void Send(Nanos at, const CanFrame& frame);
    // Adds a series. Of frames due at the same time, those given to Send go first,
    // then those of the series in the order the series were added.
    void SendSeries(Series series);
    // Drops every frame not yet sent, series included (a frame on the wire still ends).
    void Cancel();

    size_t Sent() const;      // frames acknowledged
    size_t Waiting() const;   // frames not yet acknowledged, those series will make included
    uint64_t Failed() const;  // attempts that went unacknowledged
    // When each of the last SentAtKept sent frames was complete for it (the last bit of
    // end of frame), oldest first.
    std::vector<Nanos> SentAt() const;

    const CanFrame* PendingTransmission() override;
    void TransmissionDone(bool acknowledged) override;
    Nanos NextTransmissionAt() override;
    // What it keeps is stamped with the segment's time: it may be told late.
    bool Timed() override { return false; }

  private:
    struct Running {
        Series series;
        uint64_t next = 0;  // frames of the series acknowledged

        Nanos Due() const { return series.start + next * series.period; }
    };
    // Where the frame on offer comes from.
    static constexpr size_t FromQueue = SIZE_MAX;

    // The frame to offer next (its source and due time); false for none.
    bool Next(size_t& source, Nanos& due) const;

    std::deque<Entry> queue_;
    std::vector<Running> series_;
    // The frame offered and not yet acknowledged: it stays the one offered.
    bool offered_ = false;
    size_t offeredFrom_ = FromQueue;
    Nanos offeredAt_ = 0;
    CanFrame offeredFrame_;
    size_t sent_ = 0;
    uint64_t failed_ = 0;
    std::vector<Nanos> sentAt_;  // a ring of at most SentAtKept, oldest at sentAtNext_ once full
    size_t sentAtNext_ = 0;
};

// Acknowledges (unless told not to) and keeps every frame it receives.
class RecordingPeer final : public CanPeer {
  public:
    struct Received {
        CanFrame frame;
        Nanos at;  // when it took the frame: at the sixth bit of end of frame
    };

    RecordingPeer(CanBus& bus, Nanos bitPeriod);
    ~RecordingPeer() override;

    std::vector<Received> Frames() const;
    void Clear();

    void FrameReceived(const CanFrame& frame) override;

  private:
    std::vector<Received> frames_;
};

}  // namespace sim
