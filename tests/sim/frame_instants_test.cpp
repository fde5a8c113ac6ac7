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

// The registers where `got` differs from `expected`, as " offset: got for expected".
std::string RegisterDifferences(const Shown& got, const Shown& expected) {
    std::string text;
    for (uint32_t offset = 0; offset < ShownRegisters; ++offset) {
        if (got.registers[offset] != expected.registers[offset]) {
            text += " " + std::to_string(offset) + ": " + std::to_string(got.registers[offset]) + " for " +
                    std::to_string(expected.registers[offset]);
        }
    }
    return text;
}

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
                    const std::string registers = RegisterDifferences(got, expected);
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

namespace vorntest {
namespace {

// A controller whose cable is pulled repeats its frame alone on its wire; once error
// passive, its ACK errors change nothing it shows while ECC holds a capture, so the
// segment leaves those ACK slots to its next run. What acts on the controller in
// between (an ECC read, a mode or interrupt enable write) must find them as if each
// had been an event.
struct AloneCase {
    const char* name;
    uint32_t eccEvery;    // read ECC every this many quarter bits (0: never)
    uint32_t resetEvery;  // enter reset mode and leave it, then ask again (0: never)
    uint32_t ierEvery;    // switch the bus error interrupt off or on (0: never)
};

const AloneCase AloneCases[] = {
    {"ECC never read", 0, 0, 0},
    {"ECC read every 37 quarter bits", 37, 0, 0},
    {"ECC read every 301 quarter bits", 301, 0, 0},
    {"reset mode every 997 quarter bits", 0, 997, 0},
    {"the bus error interrupt switched every 211 quarter bits", 0, 0, 211},
};

class Pulled {
  public:
    Pulled(const AloneCase& c, bool everyInstant) : case_(c) {
        bus_.EveryInstantAnEvent(everyInstant);
        ctl_.Write8(MOD, MOD_RM);
        ctl_.Write8(CDR, CDR_PELICAN);
        ctl_.Write8(OCR, OCR_NORMAL_PUSH_PULL);
        ctl_.Write8(BTR0, 0x00);
        ctl_.Write8(BTR1, Btr1OneMbit);
        ctl_.Write8(IER, ier_);
        ctl_.ConnectTo(&bus_);
        bus_.SetConnected(&ctl_, false);
        ctl_.Write8(MOD, MOD_AFM);
        machine_.Advance(11 * Bit);
        Send();
    }
    ~Pulled() { ctl_.ConnectTo(nullptr); }
    Pulled(const Pulled&) = delete;
    Pulled& operator=(const Pulled&) = delete;

    void StepOn() {
        machine_.Advance(Step);
        ++step_;
        if (case_.eccEvery != 0 && step_ % case_.eccEvery == 0) {
            ctl_.Read8(ECC);
        }
        if (case_.resetEvery != 0 && step_ % case_.resetEvery == 0) {
            ctl_.Write8(MOD, MOD_RM);
            ctl_.Write8(MOD, MOD_AFM);
            Send();
        }
        if (case_.ierEvery != 0 && step_ % case_.ierEvery == 0) {
            ier_ ^= IER_BEIE;
            ctl_.Write8(IER, ier_);
        }
        irRead_ = ctl_.InterruptOutputActive() ? ctl_.Read8(IR) : 0;
    }

    Shown Of() const {
        Shown shown;
        for (uint32_t offset = 0; offset < ShownRegisters; ++offset) {
            shown.registers[offset] = ctl_.Peek(offset);
        }
        shown.pin = ctl_.InterruptOutputActive();
        shown.sent = ctl_.FramesSent();
        shown.fifoBytes = irRead_;  // what the interrupt register read gave, if it was read
        return shown;
    }
    uint64_t Attempts() const { return bus_.AckErrors(); }
    uint32_t Steps() const { return step_; }

  private:
    void Send() {
        uint32_t at = FRAME_BUFFER;
        for (const uint8_t byte : Image123) {
            ctl_.Write8(at++, byte);
        }
        ctl_.Write8(CMR, CMR_TR);
    }

    const AloneCase& case_;
    sim::Machine machine_;
    CanBus bus_{machine_, "b0"};
    Sja1000 ctl_;
    uint8_t ier_ = IER_BEIE | IER_EIE | IER_EPIE;
    uint8_t irRead_ = 0;
    uint32_t step_ = 0;
};

TEST(FrameInstants, WhatAPulledControllerShowsIsTheSameAsWithEveryInstantAnEvent) {
    constexpr uint32_t Steps = 6000 * 4;
    for (const AloneCase& c : AloneCases) {
        SCOPED_TRACE(c.name);
        Pulled reference(c, true);
        Pulled fewer(c, false);
        while (reference.Steps() < Steps) {
            reference.StepOn();
            fewer.StepOn();
            const Shown expected = reference.Of();
            const Shown got = fewer.Of();
            if (!(got == expected)) {
                const std::string registers = RegisterDifferences(got, expected);
                ADD_FAILURE() << "at quarter bit " << reference.Steps() << ":" << registers << "; pin "
                              << got.pin << " for " << expected.pin << ", IR read " << got.fifoBytes
                              << " for " << expected.fifoBytes;
                break;
            }
        }
        EXPECT_EQ(fewer.Attempts(), reference.Attempts());
        // Long enough to reach error passive and go on there.
        EXPECT_GT(reference.Attempts(), 40U);
        EXPECT_EQ(reference.Of().registers[TXERR], 128);
    }
}

}  // namespace
}  // namespace vorntest
