// Scripted nodes for a bus segment: the other end of the cable in tests and in the
// runner. Each attaches itself to its segment once fully made and detaches when
// destroyed (so it must go before its segment does). Their methods take the machine
// lock. None is a timed part: a scripted peer tells the segment when its frames are
// due, and the segment asks it then.
#pragma once

#include <cstddef>
#include <cstdint>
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
class ScriptedPeer final : public CanPeer {
  public:
    struct Entry {
        Nanos at;
        CanFrame frame;
    };

    ScriptedPeer(CanBus& bus, Nanos bitPeriod, std::vector<Entry> script = {});
    ~ScriptedPeer() override;

    // Adds a frame to send at a virtual time (kept in time order after the frames
    // already waiting).
    void Send(Nanos at, const CanFrame& frame);
    // Drops every frame not yet sent (a frame on the wire still ends).
    void Cancel();

    size_t Sent() const;      // frames acknowledged
    size_t Waiting() const;   // frames not yet acknowledged
    uint64_t Failed() const;  // attempts that went unacknowledged
    // When each sent frame was complete for it (the last bit of end of frame), in order.
    std::vector<Nanos> SentAt() const;

    const CanFrame* PendingTransmission() override;
    void TransmissionDone(bool acknowledged) override;
    Nanos NextTransmissionAt() override;

  private:
    std::vector<Entry> script_;
    size_t next_ = 0;
    std::vector<Nanos> sentAt_;
    uint64_t failed_ = 0;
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
