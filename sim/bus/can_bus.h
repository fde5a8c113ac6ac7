// A CAN bus segment: nodes in operating mode joined on one wire, frames that take
// their exact bit length at the segment's bit rate, arbitration, acknowledgement,
// and the errors of the wire (played bit by bit in wire.h) with the disturbances
// that tests and scenarios inject (disturbance.h). The frame's bit coding is in
// frame_bits.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/bus/can_frame.h"
#include "sim/bus/frame_bits.h"
#include "sim/machine/device.h"

namespace sim {

class Machine;

// ---- Bus errors ---------------------------------------------------------------------

// The kinds of bus error a node detects.
enum class BusErrorKind : uint8_t { Bit, Form, Stuff, Crc, Ack, Other };

// Where a node was in a frame or error frame when it detected an error. The values are
// the segment codes of the controller's error code capture (ECC bits 4..0), which the
// SocketCAN error-frame locations share for the frame's own fields.
enum class FrameSegment : uint8_t {
    StartOfFrame = 0x03,
    Id28To21 = 0x02,
    Id20To18 = 0x06,
    Srtr = 0x04,  // the RTR bit of a standard frame, the SRR bit of an extended one
    Ide = 0x05,
    Id17To13 = 0x07,
    Id12To5 = 0x0F,
    Id4To0 = 0x0E,
    Rtr = 0x0C,  // the RTR bit of an extended frame
    Reserved1 = 0x0D,
    Reserved0 = 0x09,
    Dlc = 0x0B,
    Data = 0x0A,
    CrcSequence = 0x08,
    CrcDelimiter = 0x18,
    AckSlot = 0x19,
    AckDelimiter = 0x1B,
    EndOfFrame = 0x1A,
    Intermission = 0x12,
    ActiveErrorFlag = 0x11,
    PassiveErrorFlag = 0x16,
    TolerateDominant = 0x13,
    ErrorDelimiter = 0x17,
    OverloadFlag = 0x1C,
};

// One error as one node saw it, with what the fault-confinement rules make of it.
struct BusError {
    BusErrorKind kind = BusErrorKind::Other;
    FrameSegment segment = FrameSegment::AckSlot;
    bool transmitting = false;  // the node was the frame's transmitter
    uint32_t bit = 0;           // wire bit of the detection, start of frame = 0, stuff bits counted
    uint8_t tecIncrease = 0;
    uint8_t recIncrease = 0;
};

// Something on a bus segment: a controller or a scripted peer.
//
// The segment calls these under the machine lock, from inside its own event handling
// (and so, through Kick, possibly from inside a node's own register access). While it
// handles an event, CanBus::Time() is the time of that event.
//
// The segment keeps what the nodes answered (their bit periods, whether a frame will
// be acknowledged) until a node calls CanBus::Kick(), or the segment is otherwise
// told of a change (a node attached, detached, pulled or waiting for the bus to be
// free): a node whose answers change calls Kick() when they do.
class CanNode {
  public:
    virtual ~CanNode() = default;
    // The bit period the node runs at, in ns; 0 while it takes no part in bus traffic
    // (a controller in reset mode, for one).
    virtual Nanos BitPeriod() = 0;
    // Whether the node acknowledges correct frames of others (operating mode, not
    // listen-only). A node acknowledges whatever its acceptance filter says. Asked for
    // the end of a frame's ACK slot: CanBus::Time() is then that time, which may be
    // ahead of the segment's present when the segment works the answer out early.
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

    // ---- Error paths. The defaults suit a node without fault confinement (a scripted
    // peer), which stays error active whatever happens.
    // Whether a missing acknowledgement is an error for the node's frames (not so for
    // a controller in self-test mode).
    virtual bool NeedsAcknowledgement() { return true; }
    // Whether the node only listens (listen-only mode): it drives nothing dominant,
    // neither an acknowledgement nor an error or overload flag, and its counters stay
    // where they are; it still detects the errors it reads.
    virtual bool Silent() { return false; }
    // Whether the node follows the frame on the wire now; false for one that missed
    // its start (a controller woken by it), which then neither checks nor counts it.
    virtual bool FollowsFrame() { return true; }
    // The node's error counters; false for a node that keeps none.
    virtual bool ErrorCounters(uint8_t& /*tec*/, uint8_t& /*rec*/) { return false; }
    // An error the node detected, at the end of the error frame it caused and before
    // TransmissionDone or FrameReceived for the same frame.
    virtual void BusErrorDetected(const BusError& /*error*/) {}
    // Whether BusErrorDetected(error), were it called now, would change anything the
    // node shows outside the segment (a register, an interrupt). A node that answers
    // false calls CanBus::CatchUpErrors() before anything that may change the answer.
    virtual bool ShowsBusError(const BusError& /*error*/) { return true; }
    // The node lost arbitration at `bit` of the arbitration field (0 the first
    // identifier bit, 11 SRTR, 12 IDE, 13..30 identifier bits 17..0, 31 RTR of an
    // extended frame). Its request stays pending; TransmissionDone does not follow.
    virtual void ArbitrationLost(uint32_t /*bit*/) {}
    // A frame the node takes part in started (`sending`: as its transmitter) or ended.
    virtual void WireActivity(bool /*busy*/, bool /*sending*/) {}
    // The wait that AwaitBusFree started is over: the node takes part from now on.
    virtual void BusFree() {}

    // ---- When the segment may tell the node. A clean frame's instants that nothing
    // outside the segment can see at their time need no event of their own: the
    // segment works them out, in order and with CanBus::Time() at each, when it next
    // runs (or, for its own frame's end, with the reception before it).
    // Whether the node's calls must come at their own instants: true for a node that
    // shows what it is told to anything outside the segment in between (registers, an
    // interrupt line, a program it serves). False for a node that only keeps what it
    // is told, stamped with CanBus::Time(): it may hear of a reception at the segment's
    // next event, and of its own frame's end together with the reception before it.
    virtual bool Timed() { return true; }
    // The node's part in a frame.
    enum class FrameRole : uint8_t { None, Receives, Sends };
    // Whether the end of the frame on the wire, in which the node has the part
    // `before`, and the start at once of the next, in which it has `after`, change
    // anything the node shows outside the segment (a status bit). Asked just before
    // that end with nothing pending for the node in between; a node whose answer
    // changes calls CanBus::Kick().
    virtual bool SeesFrameEdge(FrameRole before, FrameRole after) {
        return before != FrameRole::None || after != FrameRole::None;
    }
    // The frame the node takes part in ends at `end`, the bus idle after it, as the
    // segment has worked out ahead (asked only of a node that said it sees no edge into
    // an idle bus): until WireActivity(false) comes, at the segment's next run, the
    // node shows the bus idle from then on. UINT64_MAX: no longer so; the end comes at
    // its time.
    virtual void FrameEndsAt(Nanos /*end*/) {}
};

// A node's error state as the trace shows it: what changed and the counters after it.
struct NodeErrorState {
    bool warning = false;    // a counter at or above the warning limit
    bool passive = false;    // a counter at or above 128
    bool busOff = false;     // the transmit counter went past 255
    bool restarted = false;  // bus-off recovery ended
    uint8_t tec = 0;
    uint8_t rec = 0;
    uint8_t warningLimit = 96;
    // Whether the node keeps error counters at all (a scripted peer keeps none): only
    // then do tec and rec mean anything, and a trace's error frame claims them.
    bool counters = true;
};

// What happened on a segment, for traces and tests.
struct BusEvent {
    // Frame: a frame sent and received. AckError: an attempt nobody acknowledged.
    // ErrorFrame: a frame (or, without a sender, bus activity) ended by an error frame
    // of another kind. StateChange: a node's error state changed (`node`, `state`).
    enum class Kind { Frame, AckError, ErrorFrame, StateChange };
    Kind kind;
    Nanos start;
    Nanos end;  // after the intermission that follows the frame or its error frame
    CanFrame frame;
    const CanNode* sender;
    // The attempt of a node whose cable is pulled, made alone on its own wire.
    bool pulled = false;
    // AckError, ErrorFrame: the first error detected (for an ErrorFrame, by `node`),
    // and the counters of the sender (or of `node` without a sender) afterwards.
    BusError error{};
    const CanNode* node = nullptr;
    NodeErrorState state{};
    uint32_t overloadFrames = 0;  // overload frames that followed
};

class CanBus : public TimedPart {
  public:
    // Start of frame to the end of intermission of the longest frame (29-bit
    // identifier, 8 data bytes, worst-case stuffing).
    static constexpr uint32_t MaxFrameBits = frame_bits::MaxFrameBits;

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
    // Called by a node that has planned a frame for virtual time `at` (and says so in
    // NextTransmissionAt): the segment looks at it then, or now if that has passed.
    void KickAt(Nanos at);
    // Called (under the machine lock) by a node before it changes what it answers the
    // segment: the segment first works out what it has put off up to now, with the
    // answers as they were.
    void CatchUp() {
        if (workedAhead_) {
            CatchUpAhead();
        }
    }

    // Called (under the machine lock) by a node that answered ShowsBusError false,
    // before it changes that answer: the ACK slots it was not shown at are worked out
    // first, those still ahead become events again.
    void CatchUpErrors() {
        if (quietAhead_) {
            CatchUpQuietAhead();
        }
    }

    // The segment's present: while it handles an event the time of that event, else
    // the machine's clock. Nodes that act on time (scripted peers) read it.
    Nanos Time() const;

    // Observers see every frame and every acknowledgement error on the segment, and
    // the unacknowledged attempts of pulled nodes (marked `pulled`). Add them before
    // traffic starts, never from inside an observer.
    void AddObserver(std::function<void(const BusEvent&)> observer);

    uint64_t FramesSent() const { return framesSent_.load(std::memory_order_relaxed); }
    uint64_t AckErrors() const { return ackErrors_.load(std::memory_order_relaxed); }
    uint64_t ErrorFrames() const { return errorFrames_.load(std::memory_order_relaxed); }

    // ---- Injected disturbances, for tests and scenarios ------------------------------
    // Each takes the machine lock and acts on the wire as every node sees it; the
    // nodes then detect, signal and count the errors as the protocol has them.
    //
    // Inverts wire bit `bit` (start of frame = 0, stuff bits counted, the error and
    // overload frames that follow included) of the next frame that starts on the
    // segment, or of the frame on the wire now when it has not reached that bit yet.
    // Several calls before the frame add up.
    void CorruptNextFrame(uint32_t bit);
    // Inverts wire bit `bit` of the next frame as only `reader` reads it (a
    // disturbance close to one node): the others read the wire as it is.
    void CorruptNextFrameFor(const CanNode* reader, uint32_t bit);
    // Holds the wire dominant from virtual time `from` for `duration` ns, as a node
    // stuck dominant does. Call it before `from`.
    void HoldDominant(Nanos from, Nanos duration);
    // Inverts bits of the frames on the segment at random, each with probability
    // `bitErrorRate` (0 switches the noise off), from a generator seeded with `seed`
    // so that a run repeats. The idle bus between frames is not disturbed.
    void SetNoise(double bitErrorRate, uint64_t seed);

    // A node reports a change of its error state; observers see it as a StateChange.
    void ReportErrorState(const CanNode* node, const NodeErrorState& state);
    // The node takes no part in bus traffic (sends, acknowledges and receives nothing)
    // until it has seen `occurrences` times 11 consecutive recessive bits at its bit
    // period; then it gets BusFree(). 0 ends a wait.
    void AwaitBusFree(CanNode* node, uint32_t occurrences);
    // The occurrences the node still waits for (0 when it waits for none).
    uint32_t BusFreeLeft(const CanNode* node) const;

    // Test hook: every instant of every frame an event of the machine's, none worked out
    // ahead or later; the reference the segment's fewer events are checked against.
    void EveryInstantAnEvent(bool on);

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
    std::atomic<uint64_t> errorFrames_{0};
    // Whether the segment has worked out a frame's end ahead (changed and read under
    // the machine lock).
    bool workedAhead_ = false;
    // Whether a pulled node's ACK slot is left to the segment's next run, the node
    // showing nothing of it (changed and read under the machine lock).
    bool quietAhead_ = false;
    void CatchUpAhead();
    void CatchUpQuietAhead();
    Impl* impl_;
};

}  // namespace sim
