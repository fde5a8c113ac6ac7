// A clean frame is fewer events than it has instants: the segment works out the
// instants nobody needs at their time when it next runs. Each case runs twice in step,
// once with every instant an event of its own (the reference) and once as the segment
// runs by default, and compares, every quarter bit, all that the controllers show
// (each register a read would return, the interrupt pin, their counts), then what the
// peers kept and the segment counted.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/board_regs.h"
#include "sim/bus/can_bus.h"
#include "sim/bus/can_peers.h"
#include "sim/chips/sja1000.h"
#include "sim/machine/machine.h"
#include "tests/sim/make_frame.h"

namespace vorntest {
namespace {

using namespace vorncan::reg;
using namespace sim::sja;
using sim::CanBus;
using sim::CanFrame;
using sim::Nanos;
using sim::Sja1000;

constexpr Nanos Bit = 1000;  // 1 Mbit/s
constexpr Nanos Step = Bit / 4;
constexpr uint8_t Btr1OneMbit = 0x14;
constexpr uint32_t ShownRegisters = 32;
// The receivers take a frame four bits before its end (the sixth bit of end of frame).
constexpr uint32_t ReceivedBeforeEnd = 4;

// The peer's frames: lengths and identifiers differ, so each has its own bit count.
CanFrame PeerFrame(uint32_t n) {
    const auto dlc = static_cast<uint8_t>(n % 9);
    std::vector<uint8_t> data(dlc);
    for (uint8_t i = 0; i < dlc; ++i) {
        data[i] = static_cast<uint8_t>(0x11 * (n + i));
    }
    return Frame(0x200 + n * 7, n % 3 == 2, false, dlc, data);
}

// Standard 0x123 with AA 55, and 0x100 with 22: both win against the peer's frames.
const std::array<uint8_t, 5> Image123 = {0x02, 0x24, 0x60, 0xAA, 0x55};
const std::array<uint8_t, 4> Image100 = {0x01, 0x20, 0x00, 0x22};

struct Case {
    const char* name;
    uint32_t peerFrames;  // sent back to back from the start
    uint32_t aSends;      // frames controller a sends, one after another
    uint8_t bIer;
    uint8_t cIer;
    // Controller c asks to send (0x100) this many quarter bits after the peer's second
    // frame is received (negative: before); none when unset.
    bool cRequests = false;
    int cRequestSteps = 0;
    // The recording peer's cable is pulled then (and put back 40 bits later).
    bool pullRecorder = false;
    int pullSteps = 0;
    // The peer's frames start this many bits apart (0: back to back).
    uint32_t peerSpacing = 0;
    // Controller c asks to sleep then.
    bool cSleeps = false;
    int cSleepSteps = 0;
};

const Case Cases[] = {
    {"a peer floods b, which takes each frame by interrupt; c listens masked", 8, 0, IER_RIE, 0},
    {"a peer floods b with every interrupt enabled", 8, 0, 0xFF, 0xFF},
    {"controller a sends to b and c", 0, 3, IER_RIE, IER_RIE | IER_TIE},
    {"a and the peer take turns", 4, 3, IER_RIE, 0},
    {"c asks to send between a frame's reception and its end", 6, 0, IER_RIE, 0, true, 2 * 4},
    {"c asks to send just after a frame's end", 6, 0, IER_RIE, 0, true, 5 * 4},
    {"c asks to send during the peer's last frame", 2, 0, IER_RIE, 0, true, 2 * 4},
    {"c asks to send at the instant a frame ends", 6, 0, IER_RIE, 0, true, 4 * 4},
    {"the recorder's cable is pulled just after a frame's end", 6, 0, IER_RIE, 0, false, 0, true, 5 * 4},
    {"the recorder's cable is pulled before a frame's end", 6, 0, IER_RIE, 0, false, 0, true, 1 * 4},
    {"a peer's frames with the bus idle between them", 6, 0, IER_RIE, 0, false, 0, false, 0, 150},
    {"c asks to send while the bus is idle", 4, 0, IER_RIE, 0, true, 6 * 4, false, 0, 150},
    {"c asks to sleep while the bus is idle", 4, 0, IER_RIE, IER_WUIE, false, 0, false, 0, 150, true, 6 * 4},
    {"c asks to sleep just before a frame's end", 4, 0, IER_RIE, IER_WUIE, false, 0, false, 0, 150, true,
     3 * 4},
};

struct Shown {
    std::array<uint8_t, ShownRegisters> registers{};
    bool pin = false;
    uint32_t fifoBytes = 0;
    uint64_t sent = 0;
    uint64_t received = 0;
    bool operator==(const Shown&) const = default;
};

// One segment with three controllers, a flooding peer and a recording peer.
class Segment {
  public:
    Segment(const Case& c, bool everyInstant) : case_(c) {
        bus_.EveryInstantAnEvent(everyInstant);
        BringUp(a_, IER_RIE | IER_TIE);
        BringUp(b_, c.bIer);
        BringUp(c_, c.cIer);
        machine_.Advance(11 * Bit);  // the controllers wait for the bus to be free
        start_ = machine_.Now();
        Nanos frameStart = start_;
        for (uint32_t n = 0; n < c.peerFrames; ++n) {
            peer_.Send(frameStart, PeerFrame(n));
            const Nanos end = frameStart + CanBus::FrameBits(PeerFrame(n)) * Bit;
            if (n == 1) {
                secondReceived_ = end - ReceivedBeforeEnd * Bit;
            }
            frameStart = c.peerSpacing != 0 ? frameStart + c.peerSpacing * Bit : end;
        }
        if (c.aSends != 0) {
            SendFromA();
        }
    }
    ~Segment() {
        for (Sja1000* ctl : {&a_, &b_, &c_}) {
            ctl->ConnectTo(nullptr);
        }
    }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // One quarter bit on, then what a driver would do there: take the interrupt,
    // release the receive buffer, send a's next frame.
    void StepOn() {
        machine_.Advance(Step);
        const Nanos now = machine_.Now();
        if (case_.cRequests && secondReceived_ != 0 &&
            now == static_cast<Nanos>(static_cast<int64_t>(secondReceived_) + case_.cRequestSteps * Step)) {
            Load(c_, Image100);
            c_.Write8(CMR, CMR_TR);
        }
        if (case_.cSleeps && secondReceived_ != 0 &&
            now == static_cast<Nanos>(static_cast<int64_t>(secondReceived_) + case_.cSleepSteps * Step)) {
            c_.Write8(MOD, MOD_AFM | MOD_SM);
        }
        if (case_.pullRecorder && secondReceived_ != 0) {
            const auto pullAt =
                static_cast<Nanos>(static_cast<int64_t>(secondReceived_) + case_.pullSteps * Step);
            if (now == pullAt) {
                bus_.SetConnected(&recorder_, false);
            } else if (now == pullAt + 40 * Bit) {
                bus_.SetConnected(&recorder_, true);
            }
        }
        for (Sja1000* ctl : {&a_, &b_, &c_}) {
            if (ctl->InterruptOutputActive()) {
                ctl->Read8(IR);
            }
            if ((ctl->Peek(SR) & SR_RBS) != 0) {
                ctl->Write8(CMR, CMR_RRB);
            }
        }
        if (aSent_ < case_.aSends && (a_.Peek(SR) & SR_TBS) != 0 && a_.FramesSent() == aSent_) {
            SendFromA();
        }
    }

    Nanos Elapsed() { return machine_.Now() - start_; }

    Shown Of(int controller) {
        Sja1000& ctl = controller == 0 ? a_ : controller == 1 ? b_ : c_;
        Shown shown;
        for (uint32_t offset = 0; offset < ShownRegisters; ++offset) {
            shown.registers[offset] = ctl.Peek(offset);
        }
        shown.pin = ctl.InterruptOutputActive();
        shown.fifoBytes = ctl.FifoBytes();
        shown.sent = ctl.FramesSent();
        shown.received = ctl.FramesReceived();
        return shown;
    }

    std::vector<Nanos> PeerSentAt() const { return peer_.SentAt(); }
    std::vector<std::pair<CanFrame, Nanos>> Recorded() const {
        std::vector<std::pair<CanFrame, Nanos>> frames;
        for (const sim::RecordingPeer::Received& r : recorder_.Frames()) {
            frames.emplace_back(r.frame, r.at);
        }
        return frames;
    }
    uint64_t FramesOnBus() const { return bus_.FramesSent(); }

  private:
    void BringUp(Sja1000& ctl, uint8_t ier) {
        ctl.Write8(MOD, MOD_RM);
        ctl.Write8(CDR, CDR_PELICAN);
        ctl.Write32(ACR0, 0);
        ctl.Write32(AMR0, 0xFFFF'FFFF);
        ctl.Write8(OCR, OCR_NORMAL_PUSH_PULL);
        ctl.Write8(BTR0, 0x00);
        ctl.Write8(BTR1, Btr1OneMbit);
        ctl.Write8(IER, ier);
        ctl.ConnectTo(&bus_);
        ctl.Write8(MOD, MOD_AFM);
    }

    template <size_t N>
    static void Load(Sja1000& ctl, const std::array<uint8_t, N>& image) {
        uint32_t at = FRAME_BUFFER;
        for (const uint8_t byte : image) {
            ctl.Write8(at++, byte);
        }
    }

    void SendFromA() {
        Load(a_, Image123);
        a_.Write8(CMR, CMR_TR);
        ++aSent_;
    }

    const Case& case_;
    sim::Machine machine_;
    CanBus bus_{machine_, "b0"};
    Sja1000 a_;
    Sja1000 b_;
    Sja1000 c_;
    sim::ScriptedPeer peer_{bus_, Bit};
    sim::RecordingPeer recorder_{bus_, Bit};
    Nanos start_ = 0;
    Nanos secondReceived_ = 0;
    uint64_t aSent_ = 0;
};

TEST(FrameInstants, WhatTheNodesShowIsTheSameAsWithEveryInstantAnEvent) {
    constexpr Nanos Length = 1200 * Bit;
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        Segment reference(c, true);
        Segment fewer(c, false);
        bool same = true;
        while (same && reference.Elapsed() < Length) {
            reference.StepOn();
            fewer.StepOn();
            for (int ctl = 0; ctl < 3 && same; ++ctl) {
                const Shown expected = reference.Of(ctl);
                const Shown got = fewer.Of(ctl);
                if (!(got == expected)) {
                    same = false;
                    std::string registers;
                    for (uint32_t offset = 0; offset < ShownRegisters; ++offset) {
                        if (got.registers[offset] != expected.registers[offset]) {
                            registers += " " + std::to_string(offset) + ": " +
                                         std::to_string(got.registers[offset]) + " for " +
                                         std::to_string(expected.registers[offset]);
                        }
                    }
                    ADD_FAILURE() << "controller "
                                  << "abc"[ctl] << " at " << reference.Elapsed() << " ns:" << registers
                                  << "; pin " << got.pin << " for " << expected.pin << ", FIFO "
                                  << got.fifoBytes << " for " << expected.fifoBytes << ", sent " << got.sent
                                  << " for " << expected.sent << ", received " << got.received << " for "
                                  << expected.received;
                }
            }
        }
        EXPECT_EQ(fewer.PeerSentAt(), reference.PeerSentAt());
        EXPECT_EQ(fewer.Recorded(), reference.Recorded());
        EXPECT_EQ(fewer.FramesOnBus(), reference.FramesOnBus());
        EXPECT_EQ(fewer.PeerSentAt().size(), c.peerFrames) << "every frame of the peer went out";
    }
}

}  // namespace
}  // namespace vorntest
