#include "sim/bus/wire.h"

#include <algorithm>
#include <array>

#include "sim/bus/frame_bits.h"

namespace sim {
namespace {

using frame_bits::BitsPerByte;
using frame_bits::Crc15Bits;
using frame_bits::Crc15Step;
using frame_bits::DlcBits;
using frame_bits::Dominant;
using frame_bits::ExtDlcFirst;
using frame_bits::ExtensionIdBits;
using frame_bits::ExtRtrBit;
using frame_bits::IdeBit;
using frame_bits::IdFirst;
using frame_bits::IntermissionBits;
using frame_bits::MaxDataBytes;
using frame_bits::Recessive;
using frame_bits::SrtrBit;
using frame_bits::StandardIdBits;
using frame_bits::StdDlcFirst;
using frame_bits::StuffRun;

constexpr uint32_t FlagBits = frame_bits::ErrorFlagBits;
constexpr uint32_t DelimiterBits = frame_bits::ErrorDelimiterBits;
constexpr uint8_t Penalty = 8;             // the larger counter step
constexpr uint32_t ToleratedDominant = 8;  // dominant bits after a flag that cost a penalty
constexpr uint8_t PassiveLimit = 128;
constexpr uint32_t CounterMax = 255;
constexpr uint32_t BitsGuard = 1U << 26;  // a disturbance never makes a frame longer

// The fixed-form tail of a frame after the CRC sequence, as a receiver counts it.
constexpr uint32_t TailCrcDelimiter = 0;
constexpr uint32_t TailAckSlot = 1;
constexpr uint32_t TailAckDelimiter = 2;
constexpr uint32_t TailEofFirst = 3;
constexpr uint32_t TailEofLastButOne = 8;  // a receiver takes the frame as valid here
constexpr uint32_t TailEofLast = 9;
static_assert(TailEofLast - TailEofFirst + 1 == frame_bits::EndOfFrameBits);
static_assert(TailEofFirst == TailAckDelimiter + 1);
constexpr uint32_t MaxUnstuffed = 128;
static_assert(frame_bits::MaxCoveredBits + Crc15Bits <= MaxUnstuffed, "a frame's unstuffed bits fit");

// A node's reading of the frame on the wire: destuffing and the fields.
struct Parse {
    uint32_t n = 0;  // unstuffed bits taken
    uint8_t last = Recessive;
    uint32_t run = 0;
    std::array<uint8_t, MaxUnstuffed> bits{};
    bool extended = false;
    bool rtr = false;
    uint32_t dlc = 0;
    uint32_t crcStart = UINT32_MAX;
    uint32_t tail = 0;  // fixed-form bits read after the CRC sequence
    bool crcOk = false;

    uint32_t CrcEnd() const { return crcStart == UINT32_MAX ? UINT32_MAX : crcStart + Crc15Bits; }
    bool Stuffed() const { return n < CrcEnd() || run == StuffRun; }
    bool StuffBitNext() const { return run == StuffRun; }

    FrameSegment Segment() const {
        if (!Stuffed()) {
            switch (tail) {
                case TailCrcDelimiter:
                    return FrameSegment::CrcDelimiter;
                case TailAckSlot:
                    return FrameSegment::AckSlot;
                case TailAckDelimiter:
                    return FrameSegment::AckDelimiter;
                default:
                    return FrameSegment::EndOfFrame;
            }
        }
        if (n == 0) {
            return FrameSegment::StartOfFrame;
        }
        if (n <= 8) {
            return FrameSegment::Id28To21;
        }
        if (n < SrtrBit) {
            return FrameSegment::Id20To18;
        }
        if (n == SrtrBit) {
            return FrameSegment::Srtr;
        }
        if (n == IdeBit) {
            return FrameSegment::Ide;
        }
        if (n < crcStart) {
            if (!extended) {
                return n < StdDlcFirst ? FrameSegment::Reserved0
                                       : (n < StdDlcFirst + DlcBits ? FrameSegment::Dlc : FrameSegment::Data);
            }
            if (n < 19) {
                return FrameSegment::Id17To13;
            }
            if (n < 27) {
                return FrameSegment::Id12To5;
            }
            if (n < ExtRtrBit) {
                return FrameSegment::Id4To0;
            }
            if (n == ExtRtrBit) {
                return FrameSegment::Rtr;
            }
            if (n < ExtDlcFirst) {
                return n == ExtRtrBit + 1 ? FrameSegment::Reserved1 : FrameSegment::Reserved0;
            }
            return n < ExtDlcFirst + DlcBits ? FrameSegment::Dlc : FrameSegment::Data;
        }
        return FrameSegment::CrcSequence;
    }

    // Whether the next unstuffed bit is one of the arbitration field.
    bool InArbitration() const {
        if (n < IdFirst) {
            return false;
        }
        return n <= SrtrBit || (n <= ExtRtrBit && (n == IdeBit || extended));
    }

    void Take(uint8_t bit) {
        if (n >= MaxUnstuffed) {
            return;
        }
        bits[n] = bit;
        ++n;
        const uint32_t taken = n - 1;
        if (taken == IdeBit) {
            extended = bit == Recessive;
            rtr = !extended && bits[SrtrBit] == Recessive;
        } else if (extended && taken == ExtRtrBit) {
            rtr = bit == Recessive;
        }
        const uint32_t dlcFirst = extended ? ExtDlcFirst : StdDlcFirst;
        if (taken >= IdeBit && taken >= dlcFirst && taken < dlcFirst + DlcBits) {
            dlc = (dlc << 1) | bit;
            if (taken == dlcFirst + DlcBits - 1) {
                const uint32_t bytes = rtr ? 0 : std::min(dlc, MaxDataBytes);
                crcStart = n + bytes * BitsPerByte;
            }
        }
        if (n == CrcEnd()) {
            uint16_t crc = 0;
            for (uint32_t i = 0; i < crcStart; ++i) {
                crc = Crc15Step(crc, bits[i]);
            }
            uint16_t sent = 0;
            for (uint32_t i = crcStart; i < n; ++i) {
                sent = static_cast<uint16_t>((sent << 1) | bits[i]);
            }
            crcOk = crc == sent;
        }
    }

    // Destuffs one wire bit; false on a stuff error.
    bool Read(uint8_t bit) {
        if (run == StuffRun) {
            if (bit == last) {
                return false;
            }
            last = bit;
            run = 1;
            return true;
        }
        run = bit == last ? run + 1 : 1;
        last = bit;
        Take(bit);
        return true;
    }

    uint32_t Field(uint32_t from, uint32_t width) const {
        uint32_t value = 0;
        for (uint32_t i = from; i < from + width; ++i) {
            value = (value << 1) | bits[i];
        }
        return value;
    }

    CanFrame Frame() const {
        CanFrame f;
        f.extended = extended;
        f.rtr = rtr;
        f.dlc = static_cast<uint8_t>(dlc);
        f.id = Field(IdFirst, StandardIdBits);
        uint32_t data = StdDlcFirst + DlcBits;
        if (extended) {
            f.id = (f.id << ExtensionIdBits) | Field(IdeBit + 1, ExtensionIdBits);
            data = ExtDlcFirst + DlcBits;
        }
        for (uint32_t i = 0; i < f.DataBytes(); ++i) {
            f.data[i] = static_cast<uint8_t>(Field(data + i * BitsPerByte, BitsPerByte));
        }
        return f;
    }
};

enum class Phase { Frame, Flag, AfterFlag, Delimiter, Intermission, Idle, Off };

struct Node {
    WireNode config;
    bool transmitter = false;
    Phase phase = Phase::Idle;
    Parse parse;
    uint32_t count = 0;
    bool errorFlag = true;  // the flag is an error flag (else an overload flag)
    bool activeFlag = true;
    uint8_t flagLast = Recessive;
    uint32_t flagRun = 0;
    bool dominantInFlag = false;
    bool firstAfterFlag = false;
    uint32_t dominantAfterFlag = 0;
    long ackError = -1;  // the entry of an ACK error whose count waits for the passive flag
    uint32_t tec = 0;
    uint32_t rec = 0;

    // A silent node's flags are recessive, as an error-passive node's are.
    bool Passive() const {
        return config.silent || (config.countsErrors && (tec >= PassiveLimit || rec >= PassiveLimit));
    }
};

class Wire {
  public:
    Wire(const CanFrame* frame, const std::vector<WireNode>& nodes, const WireDisturbance& disturbance)
        : disturbance_(disturbance) {
        if (frame != nullptr) {
            std::array<uint8_t, frame_bits::MaxFrameBits> bits{};
            const uint32_t count = frame_bits::WriteWire(*frame, bits);
            stuffedBits_ = count - frame_bits::AcknowledgedTailBits;
            stream_.assign(bits.begin(), bits.begin() + stuffedBits_);
        }
        for (const WireNode& config : nodes) {
            Node node;
            node.config = config;
            node.transmitter = config.transmitter && frame != nullptr;
            node.phase = frame != nullptr ? Phase::Frame : Phase::Idle;
            node.tec = config.tec;
            node.rec = config.rec;
            nodes_.push_back(node);
        }
        outcome_.received.assign(nodes.size(), 0);
        outcome_.receivedBit.assign(nodes.size(), UINT32_MAX);
        outcome_.offAt.assign(nodes.size(), UINT32_MAX);
    }

    WireOutcome Play() {
        size_t flip = 0;
        for (uint32_t k = 0; k < BitsGuard; ++k) {
            uint8_t wire = Recessive;
            for (Node& node : nodes_) {
                if (k == node.config.leaveAt) {
                    node.phase = Phase::Off;  // stops driving at once
                }
                wire = static_cast<uint8_t>(wire & Drive(node, k));
            }
            while (flip < disturbance_.flips.size() && disturbance_.flips[flip] < k) {
                ++flip;
            }
            if (flip < disturbance_.flips.size() && disturbance_.flips[flip] == k) {
                wire ^= 1U;
            }
            if (k >= disturbance_.holdFrom && k < disturbance_.holdTo) {
                wire = Dominant;
            }
            for (size_t i = 0; i < nodes_.size(); ++i) {
                Sample(i, k, static_cast<uint8_t>(wire ^ (LocalFlip(i, k) ? 1U : 0U)));
            }
            for (size_t i = 0; i < nodes_.size(); ++i) {
                if (nodes_[i].phase == Phase::Off && outcome_.offAt[i] == UINT32_MAX) {
                    outcome_.offAt[i] = k;
                }
            }
            const bool quiet = std::all_of(nodes_.begin(), nodes_.end(), [](const Node& n) {
                return n.phase == Phase::Idle || n.phase == Phase::Off;
            });
            const bool pending = k + 1 < disturbance_.holdTo ||
                                 std::any_of(disturbance_.flips.begin(), disturbance_.flips.end(),
                                             [k](uint32_t at) { return at > k; }) ||
                                 std::any_of(disturbance_.localFlips.begin(), disturbance_.localFlips.end(),
                                             [k](const WireDisturbance::LocalFlip& f) { return f.bit > k; });
            if (quiet && !pending) {
                outcome_.bits = k + 1;
                break;
            }
        }
        if (outcome_.bits == 0) {
            outcome_.bits = BitsGuard;
        }
        for (const Node& node : nodes_) {
            outcome_.tec.push_back(static_cast<uint8_t>(std::min(node.tec, CounterMax)));
            outcome_.rec.push_back(static_cast<uint8_t>(node.rec));
        }
        return outcome_;
    }

  private:
    bool LocalFlip(size_t node, uint32_t k) const {
        return std::any_of(
            disturbance_.localFlips.begin(), disturbance_.localFlips.end(),
            [node, k](const WireDisturbance::LocalFlip& f) { return f.bit == k && f.node == node; });
    }

    uint8_t Drive(Node& node, uint32_t k) const {
        if (node.config.silent) {
            return Recessive;
        }
        switch (node.phase) {
            case Phase::Frame:
                if (node.transmitter) {
                    return k < stuffedBits_ ? stream_[k] : Recessive;
                }
                if (!node.parse.Stuffed() && node.parse.tail == TailAckSlot && node.config.acknowledges &&
                    node.parse.crcOk) {
                    return Dominant;
                }
                return Recessive;
            case Phase::Flag:
                return node.errorFlag && !node.activeFlag ? Recessive : Dominant;
            default:
                return Recessive;
        }
    }

    void Sample(size_t i, uint32_t k, uint8_t wire) {
        Node& node = nodes_[i];
        switch (node.phase) {
            case Phase::Frame:
                if (node.transmitter) {
                    SampleTransmitter(i, k, wire);
                } else {
                    SampleReceiver(i, k, wire);
                }
                return;
            case Phase::Flag:
                SampleFlag(i, k, wire);
                return;
            case Phase::AfterFlag:
                SampleAfterFlag(i, k, wire);
                return;
            case Phase::Delimiter:
                if (wire == Dominant) {
                    if (node.count + 1 < DelimiterBits) {
                        Detect(i, k, BusErrorKind::Form, FrameSegment::ErrorDelimiter, false);
                    } else {
                        StartOverload(node, k);
                    }
                } else if (++node.count == DelimiterBits) {
                    node.phase = Phase::Intermission;
                    node.count = 0;
                }
                return;
            case Phase::Intermission:
                if (wire == Dominant) {
                    if (node.count + 1 < IntermissionBits) {
                        StartOverload(node, k);
                    } else {
                        StartReception(node);  // the start of frame of whatever follows
                    }
                } else if (++node.count == IntermissionBits) {
                    node.phase = Phase::Idle;
                }
                return;
            case Phase::Idle:
                if (wire == Dominant) {
                    StartReception(node);
                }
                return;
            case Phase::Off:
                return;
        }
    }

    static void StartReception(Node& node) {
        node.transmitter = false;
        node.phase = Phase::Frame;
        node.parse = Parse{};
        node.parse.Read(Dominant);
    }

    void SampleTransmitter(size_t i, uint32_t k, uint8_t wire) {
        Node& node = nodes_[i];
        const uint8_t sent = k < stuffedBits_ ? stream_[k] : Recessive;
        if (k < stuffedBits_) {
            Parse& p = node.parse;
            if (wire != sent) {
                const bool recessiveLost = sent == Recessive && wire == Dominant;
                if (recessiveLost && p.InArbitration() && !p.StuffBitNext()) {
                    // Another level won: the node goes on as a receiver of what it reads.
                    outcome_.lostArbitration = true;
                    outcome_.arbitrationBit = p.n - IdFirst;
                    node.transmitter = false;
                    p.Read(wire);
                    return;
                }
                // A stuff bit of the arbitration field sent recessive and read dominant
                // is a stuff error the transmitter does not count.
                const bool arbitrationStuff = recessiveLost && p.StuffBitNext() && p.InArbitration();
                if (arbitrationStuff) {
                    Detect(i, k, BusErrorKind::Stuff, p.Segment(), false, 0);
                } else {
                    Detect(i, k, BusErrorKind::Bit, p.Segment(), false);
                }
                return;
            }
            p.Read(wire);
            return;
        }
        const uint32_t tail = k - stuffedBits_;
        const FrameSegment segment = tail == TailCrcDelimiter   ? FrameSegment::CrcDelimiter
                                     : tail == TailAckSlot      ? FrameSegment::AckSlot
                                     : tail == TailAckDelimiter ? FrameSegment::AckDelimiter
                                                                : FrameSegment::EndOfFrame;
        if (tail == TailAckSlot) {
            if (wire == Recessive && node.config.needsAcknowledgement) {
                // A passive transmitter counts a missing acknowledgement only if it
                // reads a dominant bit during its passive error flag.
                const bool passive = node.Passive();
                Detect(i, k, BusErrorKind::Ack, segment, false, passive ? 0 : Penalty);
                if (passive) {
                    node.ackError = static_cast<long>(outcome_.errors.size()) - 1;
                }
            }
            return;
        }
        if (wire != sent) {
            Detect(i, k, BusErrorKind::Bit, segment, false);
            return;
        }
        if (tail == TailEofLast) {
            outcome_.transmitted = true;
            outcome_.transmittedBit = k;
            node.phase = Phase::Intermission;
            node.count = 0;
        }
    }

    void SampleReceiver(size_t i, uint32_t k, uint8_t wire) {
        Node& node = nodes_[i];
        Parse& p = node.parse;
        if (p.Stuffed()) {
            const FrameSegment segment = p.Segment();
            if (!p.Read(wire)) {
                Detect(i, k, BusErrorKind::Stuff, segment, false);
            }
            return;
        }
        const FrameSegment segment = p.Segment();
        switch (p.tail) {
            case TailCrcDelimiter:
                if (wire == Dominant) {
                    Detect(i, k, BusErrorKind::Form, segment, false);
                    return;
                }
                break;
            case TailAckSlot:
                if (wire == Recessive && node.config.acknowledges && p.crcOk) {
                    Detect(i, k, BusErrorKind::Bit, segment, false);
                    return;
                }
                break;
            case TailAckDelimiter:
                if (wire == Dominant) {
                    Detect(i, k, BusErrorKind::Form, segment, false);
                    return;
                }
                if (!p.crcOk) {
                    Detect(i, k, BusErrorKind::Crc, segment, false);
                    return;
                }
                break;
            case TailEofLast:
                // The last bit of end of frame is not checked: a dominant one asks for
                // an overload frame.
                if (wire == Dominant) {
                    StartOverload(node, k);
                } else {
                    node.phase = Phase::Intermission;
                    node.count = 0;
                }
                return;
            default:
                if (wire == Dominant) {
                    Detect(i, k, BusErrorKind::Form, segment, false);
                    return;
                }
                if (p.tail == TailEofLastButOne) {
                    outcome_.received[i] = 1;
                    outcome_.receivedBit[i] = k;
                    outcome_.frame = p.Frame();
                }
                break;
        }
        ++p.tail;
    }

    void SampleFlag(size_t i, uint32_t k, uint8_t wire) {
        Node& node = nodes_[i];
        const bool dominantFlag = !node.config.silent && (!node.errorFlag || node.activeFlag);
        if (dominantFlag && wire == Recessive) {
            Detect(i, k, BusErrorKind::Bit,
                   node.errorFlag ? FrameSegment::ActiveErrorFlag : FrameSegment::OverloadFlag, true);
            return;
        }
        bool done = false;
        if (dominantFlag) {
            done = ++node.count == FlagBits;
        } else {
            // A passive flag ends with six equal bits read, counted from its start.
            node.flagRun = node.count == 0 || wire != node.flagLast ? 1 : node.flagRun + 1;
            node.flagLast = wire;
            ++node.count;
            node.dominantInFlag = node.dominantInFlag || wire == Dominant;
            done = node.flagRun == FlagBits;
        }
        if (!done) {
            return;
        }
        if (node.ackError >= 0) {
            if (node.dominantInFlag) {
                outcome_.errors[static_cast<size_t>(node.ackError)].error.tecIncrease = Penalty;
                Count(node, Penalty, 0);
            }
            node.ackError = -1;
        }
        if (node.phase == Phase::Off) {
            return;
        }
        node.phase = Phase::AfterFlag;
        node.firstAfterFlag = true;
        node.dominantAfterFlag = 0;
    }

    void SampleAfterFlag(size_t i, uint32_t k, uint8_t wire) {
        Node& node = nodes_[i];
        if (wire == Recessive) {
            node.phase = Phase::Delimiter;
            node.count = 1;
            return;
        }
        if (node.firstAfterFlag && node.errorFlag && !node.transmitter) {
            Penalise(i, k);  // a receiver reads dominant right after its own error flag
        }
        node.firstAfterFlag = false;
        if (++node.dominantAfterFlag % ToleratedDominant == 0) {
            Penalise(i, k);  // every eight dominant bits beyond those tolerated
        }
    }

    void Penalise(size_t i, uint32_t k) {
        Node& node = nodes_[i];
        if (node.config.silent) {
            return;  // its counters stay where they are
        }
        BusError error{BusErrorKind::Other,
                       FrameSegment::TolerateDominant,
                       node.transmitter,
                       k,
                       static_cast<uint8_t>(node.transmitter ? Penalty : 0),
                       static_cast<uint8_t>(node.transmitter ? 0 : Penalty)};
        outcome_.errors.push_back({i, error});
        Count(node, error.tecIncrease, error.recIncrease);
    }

    // An error detected at bit k: counted, and answered by an error flag from the next bit.
    void Detect(size_t i, uint32_t k, BusErrorKind kind, FrameSegment segment, bool inDominantFlag,
                int tecIncrease = -1) {
        Node& node = nodes_[i];
        BusError error;
        error.kind = kind;
        error.segment = segment;
        error.transmitting = node.transmitter;
        error.bit = k;
        if (node.config.silent) {
            // Detected and captured, but counted nowhere.
        } else if (node.transmitter) {
            error.tecIncrease = static_cast<uint8_t>(tecIncrease >= 0 ? tecIncrease : Penalty);
        } else {
            // A receiver counts one, or eight for a bit error in its own dominant flag.
            error.recIncrease = inDominantFlag ? Penalty : 1;
        }
        outcome_.errors.push_back({i, error});
        Count(node, error.tecIncrease, error.recIncrease);
        if (node.phase == Phase::Off) {
            return;
        }
        node.phase = Phase::Flag;
        node.errorFlag = true;
        node.activeFlag = !node.Passive();
        node.count = 0;
        node.dominantInFlag = false;
    }

    void StartOverload(Node& node, uint32_t k) {
        if (overloadBits_.empty() || overloadBits_.back() != k) {
            overloadBits_.push_back(k);
            ++outcome_.overloadFrames;
        }
        node.phase = Phase::Flag;
        node.errorFlag = false;
        node.count = 0;
    }

    static void Count(Node& node, uint32_t tecIncrease, uint32_t recIncrease) {
        if (!node.config.countsErrors || node.config.silent) {
            return;
        }
        node.rec = std::min(node.rec + recIncrease, CounterMax);
        node.tec += tecIncrease;
        if (node.tec > CounterMax) {
            node.phase = Phase::Off;  // bus-off: the node leaves the bus at once
        }
    }

    const WireDisturbance& disturbance_;
    std::vector<uint8_t> stream_;
    uint32_t stuffedBits_ = 0;
    std::vector<Node> nodes_;
    std::vector<uint32_t> overloadBits_;
    WireOutcome outcome_;
};

}  // namespace

WireOutcome PlayWire(const CanFrame* frame, const std::vector<WireNode>& nodes,
                     const WireDisturbance& disturbance) {
    return Wire(frame, nodes, disturbance).Play();
}

}  // namespace sim
