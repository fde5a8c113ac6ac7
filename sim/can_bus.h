// A CAN bus segment: nodes in operating mode joined on one wire, frames that take
// their exact bit length at the segment's bit rate, arbitration, acknowledgement.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/device.h"

namespace sim {

class Machine;

struct CanFrame {
    uint32_t id = 0;  // right-aligned, 11 or 29 bits
    bool extended = false;
    bool rtr = false;
    uint8_t dlc = 0;  // data length code as sent, 0..15 (at most 8 data bytes are carried)
    std::array<uint8_t, 8> data{};

    uint8_t DataBytes() const { return rtr ? 0 : (dlc > 8 ? 8 : dlc); }
    bool operator==(const CanFrame& other) const;
};

// Something on a bus segment: a controller or a scripted peer.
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
};

// What happened on a segment, for traces and tests.
struct BusEvent {
    enum class Kind { Frame, AckError };
    Kind kind;
    Nanos start;
    Nanos end;
    CanFrame frame;
    const CanNode* sender;
};

class CanBus : public TimedPart {
public:
    CanBus(Machine& machine, std::string name);
    ~CanBus() override;
    CanBus(const CanBus&) = delete;
    CanBus& operator=(const CanBus&) = delete;

    const std::string& Name() const { return name_; }

    void Attach(CanNode* node);
    void Detach(CanNode* node);
    // Pulls or replugs a node's cable: a node without its cable is alone on a wire of
    // its own, so nothing it sends is acknowledged and it receives nothing.
    void SetConnected(CanNode* node, bool connected);
    bool Connected(const CanNode* node) const;

    // Called (under the machine lock) by a node that has a new frame to send or whose
    // state changed, so the segment looks at it again.
    void Kick();

    // Observers see every frame and every acknowledgement error on the segment.
    void AddObserver(std::function<void(const BusEvent&)> observer);

    uint64_t FramesSent() const { return framesSent_; }
    uint64_t AckErrors() const { return ackErrors_; }

    // Bits a frame occupies on the wire: start of frame to the end of intermission,
    // stuff bits included.
    static uint32_t FrameBits(const CanFrame& frame);

    Nanos NextEventAt() override;
    void RunUntil(Nanos now) override;

private:
    struct Impl;
    Machine& machine_;
    std::string name_;
    uint64_t framesSent_ = 0;
    uint64_t ackErrors_ = 0;
    Impl* impl_;
};

}  // namespace sim
