// Frames that meet an error, bit by bit: each case disturbs a frame whose stream was
// worked out by hand and checks where each node detects what, how its counters move,
// and where the bus is idle again.
#include <gtest/gtest.h>

#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/bus/wire.h"

namespace vorntest {
namespace {

using sim::BusErrorKind;
using sim::CanFrame;
using sim::FrameSegment;
using sim::WireDisturbance;
using sim::WireNode;
using sim::WireOutcome;

// Standard 0x123 with AA 55, 65 bits:
//   bit  0      start of frame
//   1..11       identifier 00100100011
//   12 13 14    RTR, IDE, r0 (dominant)
//   15 16 ^17 18 19   DLC 0010, with the stuff bit at 17 after five dominant bits
//   20..27      AA = 10101010
//   28..35      55 = 01010101
//   36..51      CRC 100000^1010011001 (stuff bit at 42)
//   52 53 54    CRC delimiter, ACK slot, ACK delimiter
//   55..61      end of frame, 62..64 intermission
CanFrame Frame123() {
    CanFrame f;
    f.id = 0x123;
    f.dlc = 2;
    f.data[0] = 0xAA;
    f.data[1] = 0x55;
    return f;
}

WireNode Transmitter(uint8_t tec = 0) {
    return WireNode{true, false, true, true, tec, 0};
}
WireNode Receiver(bool acknowledges = true, uint8_t rec = 0) {
    return WireNode{false, acknowledges, true, true, 0, rec};
}

struct Seen {
    size_t node;
    BusErrorKind kind;
    FrameSegment segment;
    uint32_t bit;
    uint8_t tec;
    uint8_t rec;
};

void ExpectErrors(const WireOutcome& outcome, const std::vector<Seen>& want) {
    ASSERT_EQ(outcome.errors.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const sim::WireError& got = outcome.errors[i];
        EXPECT_EQ(got.node, want[i].node);
        EXPECT_EQ(got.error.kind, want[i].kind);
        EXPECT_EQ(got.error.segment, want[i].segment);
        EXPECT_EQ(got.error.bit, want[i].bit);
        EXPECT_EQ(got.error.tecIncrease, want[i].tec);
        EXPECT_EQ(got.error.recIncrease, want[i].rec);
        EXPECT_EQ(got.error.transmitting, want[i].tec != 0 || want[i].kind == BusErrorKind::Ack);
    }
}

TEST(Wire, AnUndisturbedFrameIsTheFrame) {
    const CanFrame f = Frame123();
    const WireOutcome o = sim::PlayWire(&f, {Transmitter(), Receiver()}, {});
    EXPECT_EQ(o.bits, sim::CanBus::FrameBits(f));
    EXPECT_TRUE(o.transmitted);
    EXPECT_EQ(o.received, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(o.frame, f);
    EXPECT_TRUE(o.errors.empty());
}

TEST(Wire, ABitErrorInTheDataIsAnsweredByAStuffErrorAtTheReceiver) {
    // Bit 21 (a 0 of AA) reads 1: the transmitter's bit error; its flag 22..27 makes
    // the sixth dominant bit at 27 a stuff error for the receiver, whose flag 28..33
    // overlaps none of the transmitter's. Delimiter 34..41, intermission 42..44.
    const CanFrame f = Frame123();
    WireDisturbance d;
    d.flips = {21};
    const WireOutcome o = sim::PlayWire(&f, {Transmitter(), Receiver()}, d);
    ExpectErrors(o, {{0, BusErrorKind::Bit, FrameSegment::Data, 21, 8, 0},
                     {1, BusErrorKind::Stuff, FrameSegment::Data, 27, 0, 1}});
    EXPECT_EQ(o.bits, 45U);
    EXPECT_FALSE(o.transmitted);
    EXPECT_EQ(o.received, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(o.tec, (std::vector<uint8_t>{8, 0}));
    EXPECT_EQ(o.rec, (std::vector<uint8_t>{0, 1}));
}

TEST(Wire, AStuffBitReadWrongIsSeenByEveryoneAtOnce) {
    // The stuff bit at 17 reads 0: a bit error for the transmitter and the sixth equal
    // bit for the receivers at the same bit; flags 18..23 together, delimiter 24..31.
    const CanFrame f = Frame123();
    WireDisturbance d;
    d.flips = {17};
    const WireOutcome o = sim::PlayWire(&f, {Transmitter(), Receiver(), Receiver(false)}, d);
    ExpectErrors(o, {{0, BusErrorKind::Bit, FrameSegment::Dlc, 17, 8, 0},
                     {1, BusErrorKind::Stuff, FrameSegment::Dlc, 17, 0, 1},
                     {2, BusErrorKind::Stuff, FrameSegment::Dlc, 17, 0, 1}});
    EXPECT_EQ(o.bits, 35U);
}

TEST(Wire, ACrcErrorAtOneReceiverCostsItNineAndTheOthersTheirUsualShare) {
    // Receiver 1 alone reads bit 21 as 1: its CRC does not match, so it does not
    // acknowledge and flags from the bit after the ACK delimiter (55..60). Receiver 2
    // acknowledged; the transmitter reads dominant in end of frame (bit error) and so
    // does receiver 2 (form error), both flag 56..61, so receiver 1 reads dominant at
    // 61, the first bit after its flag: 8 more.
    const CanFrame f = Frame123();
    WireDisturbance d;
    d.localFlips = {{21, 1}};
    const WireOutcome o = sim::PlayWire(&f, {Transmitter(), Receiver(), Receiver()}, d);
    ExpectErrors(o, {{1, BusErrorKind::Crc, FrameSegment::AckDelimiter, 54, 0, 1},
                     {0, BusErrorKind::Bit, FrameSegment::EndOfFrame, 55, 8, 0},
                     {2, BusErrorKind::Form, FrameSegment::EndOfFrame, 55, 0, 1},
                     {1, BusErrorKind::Other, FrameSegment::TolerateDominant, 61, 0, 8}});
    EXPECT_EQ(o.bits, 73U);
    EXPECT_FALSE(o.transmitted);
    EXPECT_EQ(o.received, (std::vector<uint8_t>{0, 0, 0}));
}

TEST(Wire, ADominantLastBitOfEndOfFrameIsAnOverloadForReceiversAndAnErrorForTheTransmitter) {
    // Receivers have the frame at bit 60; bit 61 dominant asks them for an overload
    // frame, while the transmitter counts a bit error and will send the frame again.
    const CanFrame f = Frame123();
    WireDisturbance d;
    d.flips = {61};
    const WireOutcome o = sim::PlayWire(&f, {Transmitter(), Receiver()}, d);
    ExpectErrors(o, {{0, BusErrorKind::Bit, FrameSegment::EndOfFrame, 61, 8, 0}});
    EXPECT_EQ(o.overloadFrames, 1U);
    EXPECT_FALSE(o.transmitted);
    EXPECT_EQ(o.received, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(o.bits, 79U);  // flags 62..67, delimiter 68..75, intermission 76..78
}

TEST(Wire, AMissingAcknowledgementWithAListenOnlyReceiver) {
    const CanFrame f = Frame123();
    {
        // Error active: the flag 54..59 is a form error in the receiver's ACK
        // delimiter; its flag 55..60; the transmitter reads one dominant bit after its own.
        const WireOutcome o = sim::PlayWire(&f, {Transmitter(), Receiver(false)}, {});
        ExpectErrors(o, {{0, BusErrorKind::Ack, FrameSegment::AckSlot, 53, 8, 0},
                         {1, BusErrorKind::Form, FrameSegment::AckDelimiter, 54, 0, 1}});
        EXPECT_EQ(o.bits, 72U);
        EXPECT_EQ(o.received, (std::vector<uint8_t>{0, 0}));
    }
    {
        // Error passive: the recessive flag disturbs nobody, the transmitter does not
        // count it, and the listening node takes the frame.
        const WireOutcome o = sim::PlayWire(&f, {Transmitter(128), Receiver(false)}, {});
        ExpectErrors(o, {{0, BusErrorKind::Ack, FrameSegment::AckSlot, 53, 0, 0}});
        EXPECT_EQ(o.bits, sim::CanBus::AckErrorBits(f));
        EXPECT_EQ(o.received, (std::vector<uint8_t>{0, 1}));
    }
    {
        // A transmitter in self-test mode needs no acknowledgement.
        WireNode selfTest = Transmitter();
        selfTest.needsAcknowledgement = false;
        const WireOutcome o = sim::PlayWire(&f, {selfTest, Receiver(false)}, {});
        EXPECT_TRUE(o.errors.empty());
        EXPECT_TRUE(o.transmitted);
        EXPECT_EQ(o.received, (std::vector<uint8_t>{0, 1}));
    }
}

TEST(Wire, ABusHeldDominantCostsEveryReceiverEightForEachEightBitsPastItsFlag) {
    // Dominant from bit 0 to 29 on an idle bus: start of frame, the sixth dominant bit
    // at 5 is a stuff error (+1), flags 6..11; the first bit after the flag is dominant
    // (+8), and so are the 8th and 16th (+8 each); recessive again at 30.
    WireDisturbance d;
    d.holdTo = 30;
    const WireOutcome o = sim::PlayWire(nullptr, {Receiver(), Receiver()}, d);
    std::vector<Seen> want;
    want.reserve(8);
    for (size_t node = 0; node < 2; ++node) {
        want.push_back({node, BusErrorKind::Stuff, FrameSegment::Id28To21, 5, 0, 1});
    }
    for (const uint32_t bit : {12U, 19U, 27U}) {
        for (size_t node = 0; node < 2; ++node) {
            want.push_back({node, BusErrorKind::Other, FrameSegment::TolerateDominant, bit, 0, 8});
        }
    }
    ExpectErrors(o, want);
    EXPECT_EQ(o.rec, (std::vector<uint8_t>{25, 25}));
    EXPECT_EQ(o.bits, 41U);
}

TEST(Wire, ATransmitterHeldPastTwoHundredAndFiftyFiveLeavesTheBus) {
    // A bit error (+8) and then +8 for every eight dominant bits: from 120 on the
    // transmit counter passes 255 with the 17th penalty and the node drops out there.
    const CanFrame f = Frame123();
    WireDisturbance d;
    d.holdFrom = 20;  // AA's first bit is recessive
    d.holdTo = 400;
    const WireOutcome o = sim::PlayWire(&f, {Transmitter(120), Receiver()}, d);
    ASSERT_FALSE(o.errors.empty());
    EXPECT_EQ(o.errors.front().error.kind, BusErrorKind::Bit);
    uint32_t penalties = 0;
    for (const sim::WireError& e : o.errors) {
        penalties += e.node == 0 ? e.error.tecIncrease : 0;
    }
    EXPECT_EQ(penalties, 17U * 8U) << "no penalties after bus-off";
    EXPECT_EQ(o.tec[0], 255) << "shown as the counter's limit";
}

TEST(Wire, ADominantBitWhereTheTransmitterSentRecessiveInArbitrationLosesIt) {
    // Bit 3 (identifier bit 8, recessive) reads dominant: the transmitter takes it as
    // a lost arbitration at identifier bit 3 and receives from there; nobody drives
    // the rest, so six recessive bits make a stuff error for every node.
    const CanFrame f = Frame123();
    WireDisturbance d;
    d.flips = {3};
    const WireOutcome o = sim::PlayWire(&f, {Transmitter(), Receiver()}, d);
    EXPECT_TRUE(o.lostArbitration);
    EXPECT_EQ(o.arbitrationBit, 2U);
    ASSERT_EQ(o.errors.size(), 2U);
    for (const sim::WireError& e : o.errors) {
        EXPECT_EQ(e.error.kind, BusErrorKind::Stuff);
        EXPECT_FALSE(e.error.transmitting);
        EXPECT_EQ(e.error.recIncrease, 1);
    }
}

}  // namespace
}  // namespace vorntest
