// A CAN bus segment: nodes in operating mode joined on one wire, frames that take
// their exact bit length at the segment's bit rate, arbitration, acknowledgement.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/machine/device.h"

namespace sim {

class Machine;

struct CanFrame {
    uint32_t id = 0;  // right-aligned, 11 or 29 bits
    bool extended = false;
    bool rtr = false;
    uint8_t dlc = 0;  // data length code as sent, 0..15 (at most 8 data bytes are carried)
    std::array<uint8_t, 8> data{};

    uint8_t DataBytes() const { return rtr ? 0 : (dlc > 8 ? 8 : dlc); }
    // Equal as on the wire: identifiers within their width, only the data bytes carried.
    bool operator==(const CanFrame& other) const;
};

// Something on a bus segment: a controller or a scripted peer.
//
// The segment calls these under the machine lock, from inside its own event handling
// (and so, through Kick, possibly from inside a node's own register access). While it
// handles an event, CanBus::Time() is the time of that event.
class CanNode {
  public:
    virtual ~CanNode() = default;
    // The bit period the node runs at, in ns; 0 while it takes no part in bus traffic
    // (a controller in reset mode, for one).
    virtual Nanos BitPeriod() = 0;
    // Whether the node acknowledges correct frames of others (operating mode, not
    // listen-only). A node acknowledges whatever its acceptance filter says.
    virtual bool Acknowledges() = 0;
    // The frame the node wants to send now, or null.
    virtual const CanFrame* PendingTransmission() = 0;
    // The node's transmission ended: acknowledged (sent) or not (an error frame
    // follows and the node may retry). Not called for a node that lost arbitration.
    virtual void TransmissionDone(bool acknowledged) = 0;
    // A correct frame sent by another node at the same bit period.
    virtual void FrameReceived(const CanFrame& frame) = 0;
    // For a node that knows in advance when its next frame becomes pending (a scripted
    // peer): that time, which may already have passed; UINT64_MAX when it has no such
    // plan. A node without a plan calls CanBus::Kick() when it gets a frame to send.
    virtual Nanos NextTransmissionAt() { return UINT64_MAX; }
};

// What happened on a segment, for traces and tests.
struct BusEvent {
    enum class Kind { Frame, AckError };
    Kind kind;
    Nanos start;
    Nanos end;  // after the intermission that follows the frame or its error frame
    CanFrame frame;
    const CanNode* sender;
    // The attempt of a node whose cable is pulled, made alone on its own wire.
    bool pulled = false;
};

class CanBus : public TimedPart {
  public:
    // Start of frame to the end of intermission of the longest frame (29-bit
    // identifier, 8 data bytes, worst-case stuffing).
    static constexpr uint32_t MaxFrameBits = 160;

    CanBus(Machine& machine, std::string name);
    ~CanBus() override;
    CanBus(const CanBus&) = delete;
    CanBus& operator=(const CanBus&) = delete;

    const std::string& Name() const { return name_; }
    Machine& GetMachine() const { return machine_; }

    // Nodes must be detached (or destroyed, which detaches a peer) before the bus goes.
    void Attach(CanNode* node);
    void Detach(CanNode* node);
    // Pulls or replugs a node's cable: a node without its cable is alone on a wire of
    // its own, so nothing it sends is acknowledged and it receives nothing.
    void SetConnected(CanNode* node, bool connected);
    bool Connected(const CanNode* node) const;

    // Called (under the machine lock) by a node that has a new frame to send or whose
    // state changed, so the segment looks at it again.
    void Kick();

    // The segment's present: while it handles an event the time of that event, else
    // the machine's clock. Nodes that act on time (scripted peers) read it.
    Nanos Time() const;

    // Observers see every frame and every acknowledgement error on the segment, and
    // the unacknowledged attempts of pulled nodes (marked `pulled`). Add them before
    // traffic starts, never from inside an observer.
    void AddObserver(std::function<void(const BusEvent&)> observer);

    uint64_t FramesSent() const { return framesSent_.load(std::memory_order_relaxed); }
    uint64_t AckErrors() const { return ackErrors_.load(std::memory_order_relaxed); }

    // Bits a frame occupies on the wire: start of frame to the end of intermission,
    // stuff bits included.
    static uint32_t FrameBits(const CanFrame& frame);
    // Bits an unacknowledged attempt occupies: the frame up to its ACK slot, the error
    // flag and delimiter, and intermission.
    static uint32_t AckErrorBits(const CanFrame& frame);
    // The frame as it goes on the wire when acknowledged, one bit per element (0 is
    // dominant), start of frame to the end of intermission; returns the bit count.
    static uint32_t WireBits(const CanFrame& frame, std::array<uint8_t, MaxFrameBits>& bits);

    Nanos NextEventAt() override;
    void RunUntil(Nanos now) override;

  private:
    struct Impl;
    Machine& machine_;
    std::string name_;
    std::atomic<uint64_t> framesSent_{0};
    std::atomic<uint64_t> ackErrors_{0};
    Impl* impl_;
};

}  // namespace sim
