// The wire bit by bit, for frames that meet an error: every node drives its level,
// the wire carries the dominant one (and what a disturbance makes of it), and each
// node reads it back, checks it by the protocol's rules (bit monitoring, stuffing,
// fixed-form fields, CRC, acknowledgement) and answers with error and overload flags,
// delimiters and intermission, counting its errors by the fault-confinement rules.
//
// A bus segment runs an undisturbed frame in one event (two when it is contended or
// its acknowledgement changes during the frame); only a frame that an injected
// disturbance touches, or one that goes unacknowledged while others listen, is played
// through here.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/bus/disturbance.h"

namespace sim {

struct WireNode {
    bool transmitter = false;
    bool acknowledges = false;
    bool needsAcknowledgement = true;  // a transmitter in self-test mode takes a missing one as fine
    bool countsErrors = false;         // keeps error counters; a node that does not stays error active
    uint8_t tec = 0;
    uint8_t rec = 0;
    bool silent = false;  // listen-only: drives nothing dominant, counts nothing
    // From this wire bit on the node drives nothing and reads nothing (it entered
    // reset mode in the middle of the frame).
    uint32_t leaveAt = UINT32_MAX;
};

struct WireError {
    size_t node;
    BusError error;
};

struct WireOutcome {
    uint32_t bits = 0;             // to the end of the last intermission
    bool transmitted = false;      // the frame is valid for its transmitter
    bool lostArbitration = false;  // the transmitter saw a dominant bit it sent recessive
    uint32_t arbitrationBit = 0;
    std::vector<uint8_t> received;      // per node: a frame valid for it
    std::vector<uint32_t> receivedBit;  // per node: the bit it took the frame at (6th of end of frame)
    uint32_t transmittedBit = 0;        // the bit the frame became valid for its transmitter
    std::vector<uint32_t> offAt;    // per node: the bit it left the frame (bus-off, reset), else UINT32_MAX
    CanFrame frame;                 // what the receivers took
    std::vector<WireError> errors;  // in the order of detection
    uint32_t overloadFrames = 0;
    std::vector<uint8_t> tec;  // per node: the counters at the end
    std::vector<uint8_t> rec;
};

// Plays the frame (null: nothing sent, only the disturbance) from its start of frame.
// A node listed as transmitter sends `frame`; the others receive.
WireOutcome PlayWire(const CanFrame* frame, const std::vector<WireNode>& nodes,
                     const WireDisturbance& disturbance);

}  // namespace sim
