// The simulated bus segment on its own: frames on the wire bit by bit, their timing on
// the machine clock, arbitration, acknowledgement and pulled cables, with scripted
// peers as the nodes.
#include "sim/bus/can_bus.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/bus/can_peers.h"
#include "sim/machine/machine.h"

namespace {

using sim::AckPeer;
using sim::BusEvent;
using sim::CanBus;
using sim::CanFrame;
using sim::Nanos;
using sim::RecordingPeer;
using sim::ScriptedPeer;

constexpr Nanos OneMbit = 1000;  // bit periods in ns
constexpr Nanos HalfMbit = 2000;
constexpr Nanos Kbit125 = 8000;
constexpr Nanos Us = 1000;
constexpr Nanos Ms = 1000 * Us;

CanFrame Standard(uint32_t id, uint8_t dlc = 0, std::vector<uint8_t> data = {}, bool rtr = false) {
    CanFrame f;
    f.id = id;
    f.rtr = rtr;
    f.dlc = dlc;
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
}

CanFrame Extended(uint32_t id, uint8_t dlc = 0, std::vector<uint8_t> data = {}, bool rtr = false) {
    CanFrame f = Standard(id, dlc, std::move(data), rtr);
    f.extended = true;
    return f;
}

// ---- Frames on the wire -------------------------------------------------------------

// Worked out by hand, field by field: start of frame, identifier (29-bit: base, SRR and
// IDE, extension), RTR and the reserved/IDE bits, DLC, data bytes, CRC sequence, then CRC
// delimiter, ACK slot (acknowledged), ACK delimiter, end of frame and intermission.
// "^b" is the stuff bit b inserted after five equal bits.
struct WireCase {
    const char* name;
    CanFrame frame;
    const char* wire;
};

const WireCase WireCases[] = {
    {"standard id 0: a stuff bit every five", Standard(0x000),
     "0 0000^100000^100 000^1 0000 0^100000^100000^10000 1 0 1 1111111 111"},
    {"standard id 0x7FF", Standard(0x7FF),  //
     "0 11111^011111^01 000 00^100 010011100101111 1 0 1 1111111 111"},
    {"standard remote id 0x7FF", Standard(0x7FF, 0, {}, true),
     "0 11111^011111^01 100 000^10 101010011101010 1 0 1 1111111 111"},
    {"extended id 0", Extended(0),
     "0 0000^100000^100 11 00000^100000^100000^1000 00^10 0000^1 100011000010000 1 0 1 1111111 111"},
    {"extended remote id 0x1FFFFFFF", Extended(0x1FFFFFFF, 0, {}, true),
     "0 11111^011111^01 11 11^011111^011111^011111^01 100 000^10 110111101001101 1 0 1 1111111 111"},
    {"standard 0x123 with AA 55: no stuffing in the data", Standard(0x123, 2, {0xAA, 0x55}),
     "0 00100100011 000 00^110 10101010 01010101 100000^1010011001 1 0 1 1111111 111"},
    {"standard id 0 with eight zero bytes", Standard(0x000, 8, {0, 0, 0, 0, 0, 0, 0, 0}),
     "0 0000^100000^100 000^1 1000 00^100000^10 0000^10000 0^100000^100 000^100000^1 00000^1000 "
     "00^100000^10 0000^10000 0^100000^100 001010001011011 1 0 1 1111111 111"},
    {"extended 0x1FFFFFFF with eight FF bytes: the longest",
     Extended(0x1FFFFFFF, 8, {255, 255, 255, 255, 255, 255, 255, 255}),
     "0 11111^011111^01 11 11^011111^011111^011111^01 000 1000 11111^0111 11^011111^01 1111^01111 "
     "1^011111^011 111^011111^0 11111^0111 11^011111^01 1111^01111 001101101101001 1 0 1 1111111 111"},
    {"remote frame with DLC 15 carries no data", Standard(0x000, 15, {1, 2, 3, 4, 5, 6, 7, 8}, true),
     "0 0000^100000^100 100 1111 1^00101000011111^01 1 0 1 1111111 111"},
    {"DLC 12 goes out as sent and carries eight bytes", Standard(0x678, 12, {1, 2, 3, 4, 5, 6, 7, 8}),
     "0 11001111000 00^10 1100 000^100001 00000^1010 0000^10011 00000^1100 000^100101 00000^1110 "
     "0000^10111 00001000 100000^1100000^1100 1 0 1 1111111 111"},
};

std::string WireString(const char* annotated) {
    std::string bits;
    for (const char* c = annotated; *c != '\0'; ++c) {
        if (*c == '0' || *c == '1') {
            bits += *c;
        }
    }
    return bits;
}

class WireTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireTest, FrameGoesOutBitForBit) {
    const WireCase& c = GetParam();
    SCOPED_TRACE(c.name);
    std::array<uint8_t, CanBus::MaxFrameBits> bits{};
    const uint32_t count = CanBus::WireBits(c.frame, bits);
    std::string wire;
    for (uint32_t i = 0; i < count; ++i) {
        wire += static_cast<char>('0' + bits[i]);
    }
    EXPECT_EQ(wire, WireString(c.wire));
    EXPECT_EQ(CanBus::FrameBits(c.frame), count);
    // An unacknowledged attempt: ACK slot, then 6 + 8 error bits and intermission in
    // place of the 11 bits after the ACK slot.
    EXPECT_EQ(CanBus::AckErrorBits(c.frame), count + 6);
}

INSTANTIATE_TEST_SUITE_P(Frames, WireTest, ::testing::ValuesIn(WireCases));

// The count the segment times frames by takes a faster road than the bit-serial
// writer behind WireBits; both must agree on every frame, long runs included.
TEST(FrameBitsTest, AgreesWithTheBitSerialWriter) {
    std::mt19937 random(20240601);
    const auto byte = [&random] {
        switch (random() % 3) {
            case 0:
                return uint8_t{0x00};
            case 1:
                return uint8_t{0xFF};
            default:
                return static_cast<uint8_t>(random());
        }
    };
    std::array<uint8_t, CanBus::MaxFrameBits> bits{};
    for (int i = 0; i < 5000; ++i) {
        CanFrame f;
        f.extended = (random() & 1U) != 0;
        f.rtr = (random() % 4) == 0;
        f.dlc = static_cast<uint8_t>(random() % 16);
        f.id = (random() & 1U) != 0 ? static_cast<uint32_t>(random()) : (byte() != 0 ? 0x1FFFFFFF : 0);
        for (uint8_t& b : f.data) {
            b = byte();
        }
        const uint32_t count = CanBus::WireBits(f, bits);
        ASSERT_EQ(CanBus::FrameBits(f), count) << "frame " << i << " id " << f.id;
        ASSERT_LE(count, CanBus::MaxFrameBits);
    }
}

TEST(CanFrameTest, EqualAsOnTheWire) {
    CanFrame a = Standard(0x123, 2, {1, 2, 3});
    CanFrame b = Standard(0x123 | 0x800, 2, {1, 2, 9});
    EXPECT_EQ(a, b);  // bits above the identifier and bytes beyond the DLC are not sent
    b.data[1] = 7;
    EXPECT_NE(a, b);
    EXPECT_NE(Standard(0x123), Extended(0x123));
    EXPECT_EQ(Standard(0x10, 4, {1, 2, 3, 4}, true), Standard(0x10, 4, {}, true));
}

// ---- A segment with peers -----------------------------------------------------------

class CanBusTest : public ::testing::Test {
  protected:
    CanBusTest() {
        bus.AddObserver([this](const BusEvent& e) { events.push_back(e); });
    }

    sim::Machine machine;
    CanBus bus{machine, "can0"};
    std::vector<BusEvent> events;
};

struct TimingCase {
    const char* name;
    CanFrame frame;
    Nanos bitPeriod;
};

class FrameTimingTest : public CanBusTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(FrameTimingTest, FrameEndsItsBitCountAfterItStartsAsTheClockMoves) {
    const TimingCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const Nanos start = 10 * Us;
    const Nanos end = start + CanBus::FrameBits(c.frame) * c.bitPeriod;
    // The receiver takes the frame at the sixth bit of end of frame (four bits before
    // the end of intermission), the sender at the seventh.
    const Nanos taken = end - 4 * c.bitPeriod;
    const Nanos sent = end - 3 * c.bitPeriod;
    ScriptedPeer sender(bus, c.bitPeriod, {{start, c.frame}});
    RecordingPeer receiver(bus, c.bitPeriod);

    // Step the clock as register accesses do; nothing arrives before its bit.
    constexpr Nanos Step = 150;
    while (receiver.Frames().empty() && machine.Now() < end + Ms) {
        ASSERT_EQ(sender.Sent(), 0U);
        machine.Advance(Step);
    }
    ASSERT_EQ(receiver.Frames().size(), 1U);
    EXPECT_EQ(receiver.Frames()[0].frame, c.frame);
    EXPECT_EQ(receiver.Frames()[0].at, taken);
    EXPECT_GE(machine.Now(), taken);
    EXPECT_LT(machine.Now(), taken + Step);
    machine.Advance(end - machine.Now());
    EXPECT_EQ(sender.SentAt(), std::vector<Nanos>{sent});
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, BusEvent::Kind::Frame);
    EXPECT_EQ(events[0].start, start);
    EXPECT_EQ(events[0].end, end);
    EXPECT_EQ(events[0].sender, &sender);
    EXPECT_FALSE(events[0].pulled);
    EXPECT_EQ(bus.FramesSent(), 1U);
    EXPECT_EQ(bus.AckErrors(), 0U);
}

const TimingCase TimingCases[] = {
    {"standard, 8 bytes, 1 Mbit/s", Standard(0x678, 8, {1, 2, 3, 4, 5, 6, 7, 8}), OneMbit},
    {"extended, empty, 1 Mbit/s", Extended(0x1FFFFFFF), OneMbit},
    {"extended remote, 125 kbit/s", Extended(0x12345678 & 0x1FFFFFFF, 3, {}, true), Kbit125},
};
INSTANTIATE_TEST_SUITE_P(Frames, FrameTimingTest, ::testing::ValuesIn(TimingCases));

TEST_F(CanBusTest, FramesOfOneSenderFollowBackToBack) {
    const CanFrame first = Standard(0x100, 1, {0x11});
    const CanFrame second = Standard(0x200, 2, {0x22, 0x33});
    ScriptedPeer sender(bus, OneMbit, {{0, first}, {0, second}});
    RecordingPeer receiver(bus, OneMbit);
    machine.Advance(Ms);

    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].start, 0U);
    EXPECT_EQ(events[1].start, events[0].end);  // intermission is part of the frame
    EXPECT_EQ(events[1].end, events[1].start + CanBus::FrameBits(second) * OneMbit);
    ASSERT_EQ(receiver.Frames().size(), 2U);
    EXPECT_EQ(receiver.Frames()[0].frame, first);
    EXPECT_EQ(receiver.Frames()[1].frame, second);
}

// ---- Arbitration --------------------------------------------------------------------

struct ArbitrationCase {
    const char* name;
    std::vector<CanFrame> frames;  // one peer each, attached in this order, all due at 0
    std::vector<size_t> order;     // the peers in the order their frames go out
};

class ArbitrationTest : public CanBusTest, public ::testing::WithParamInterface<ArbitrationCase> {};

TEST_P(ArbitrationTest, LowestArbitrationFieldGoesFirstAndLosersFollow) {
    const ArbitrationCase& c = GetParam();
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    peers.reserve(c.frames.size());
    for (const CanFrame& frame : c.frames) {
        peers.push_back(
            std::make_unique<ScriptedPeer>(bus, OneMbit, std::vector<ScriptedPeer::Entry>{{0, frame}}));
    }
    AckPeer ack(bus, OneMbit);
    machine.Advance(Ms);

    ASSERT_EQ(events.size(), c.order.size());
    Nanos idleFrom = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, BusEvent::Kind::Frame);
        EXPECT_EQ(events[i].sender, peers[c.order[i]].get()) << "frame " << i;
        EXPECT_EQ(events[i].frame, c.frames[c.order[i]]);
        EXPECT_EQ(events[i].start, idleFrom) << "a loser starts again as soon as the bus is idle";
        idleFrom = events[i].end;
    }
    for (const auto& peer : peers) {
        EXPECT_EQ(peer->Sent(), 1U);
        EXPECT_EQ(peer->Failed(), 0U);
    }
}

const ArbitrationCase ArbitrationCases[] = {
    {"two standard frames", {Standard(0x100), Standard(0x0FF)}, {1, 0}},
    {"three standard frames", {Standard(0x300), Standard(0x100), Standard(0x200)}, {1, 2, 0}},
    {"standard data beats standard remote", {Standard(0x123, 0, {}, true), Standard(0x123)}, {1, 0}},
    {"standard beats extended of the same base id (SRR)", {Extended(0x100 << 18), Standard(0x100)}, {1, 0}},
    {"standard remote beats extended of the same base id (IDE)",
     {Extended(0x100 << 18), Standard(0x100, 0, {}, true)},
     {1, 0}},
    {"extended frames decided in the extension", {Extended(0x1000001), Extended(0x1000000)}, {1, 0}},
    {"extended data beats extended remote", {Extended(0x1000, 0, {}, true), Extended(0x1000)}, {1, 0}},
    {"lower base id wins over the frame type", {Standard(0x100), Extended((0x0FF << 18) | 0x3FFFF)}, {1, 0}},
    {"mixed three", {Extended(0x05 << 18), Standard(0x7FF), Standard(0x005, 0, {}, true)}, {2, 0, 1}},
};
INSTANTIATE_TEST_SUITE_P(Peers, ArbitrationTest, ::testing::ValuesIn(ArbitrationCases));

TEST_F(CanBusTest, FrameDueWhileTheBusIsBusyWaitsForIdle) {
    const CanFrame low = Standard(0x001);
    ScriptedPeer early(bus, OneMbit, {{0, Standard(0x700, 8, {1, 2, 3, 4, 5, 6, 7, 8})}});
    ScriptedPeer late(bus, OneMbit, {{5 * Us, low}});
    AckPeer ack(bus, OneMbit);
    machine.Advance(Ms);

    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].sender, &early);  // a frame on the wire is not overtaken
    EXPECT_EQ(events[1].sender, &late);
    EXPECT_EQ(events[1].start, events[0].end);
}

// ---- Acknowledgement ----------------------------------------------------------------

TEST_F(CanBusTest, AloneOnTheBusEveryAttemptIsAnAckErrorAndTheSenderRetriesForever) {
    const CanFrame frame = Standard(0x123, 2, {0xAA, 0x55});
    const Nanos attempt = CanBus::AckErrorBits(frame) * OneMbit;
    ScriptedPeer sender(bus, OneMbit, {{0, frame}});
    machine.Advance(10 * Ms);

    EXPECT_EQ(sender.Sent(), 0U);
    EXPECT_EQ(sender.Waiting(), 1U);
    EXPECT_EQ(sender.Failed(), 10 * Ms / attempt);
    EXPECT_EQ(bus.AckErrors(), sender.Failed());
    EXPECT_EQ(bus.FramesSent(), 0U);
    ASSERT_EQ(events.size(), sender.Failed());
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, BusEvent::Kind::AckError);
        EXPECT_EQ(events[i].start, i * attempt);
        EXPECT_EQ(events[i].end, (i + 1) * attempt);
        EXPECT_EQ(events[i].frame, frame);
        EXPECT_EQ(events[i].sender, &sender);
        EXPECT_FALSE(events[i].pulled);
    }
}

TEST_F(CanBusTest, AnAckOnlyPeerCompletesTheFrame) {
    const CanFrame frame = Standard(0x123, 2, {0xAA, 0x55});
    ScriptedPeer sender(bus, OneMbit, {{0, frame}});
    AckPeer ack(bus, OneMbit);
    machine.Advance(Ms);

    EXPECT_EQ(sender.Sent(), 1U);
    EXPECT_EQ(sender.Failed(), 0U);
    EXPECT_EQ(sender.SentAt(), std::vector<Nanos>{(CanBus::FrameBits(frame) - 3) * OneMbit});
    EXPECT_EQ(ack.FramesReceived(), 1U);
    EXPECT_EQ(bus.FramesSent(), 1U);
}

// The segment works a clean frame's acknowledgement out at its start and has no event
// for its ACK slot, the first is the receivers' bit; whatever changes the answer before
// the ACK slot ends (here, relative to the end of the slot) must still count, and
// nothing after it.
struct AckChangeCase {
    const char* name;
    enum class Change { StopAtTime, StopMidFrame, DetachMidFrame } change;
    int64_t atFromSlotEnd;  // ns, relative to the end of the ACK slot
    bool acknowledged;
};

class AckChangeTest : public CanBusTest, public ::testing::WithParamInterface<AckChangeCase> {};

TEST_P(AckChangeTest, OnlyWhatHappensBeforeTheSlotEndsCounts) {
    const AckChangeCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const CanFrame frame = Standard(0x2A5, 2, {0x12, 0x34});
    const Nanos start = 20 * Us;
    const Nanos slotEnd = start + (CanBus::FrameBits(frame) - 11) * OneMbit;
    const auto at = static_cast<Nanos>(static_cast<int64_t>(slotEnd) + c.atFromSlotEnd);
    ScriptedPeer sender(bus, OneMbit, {{start, frame}});
    auto receiver = std::make_unique<RecordingPeer>(bus, OneMbit);
    if (c.change == AckChangeCase::Change::StopAtTime) {
        receiver->StopAcknowledgingAt(at);
    } else {
        machine.Advance(start + OneMbit);
        // The frame is on the wire, acknowledged as things stand: its next event is the
        // receivers' bit, the sixth of end of frame.
        EXPECT_EQ(bus.NextEventAt(), start + (CanBus::FrameBits(frame) - 4) * OneMbit);
        machine.Advance(at - machine.Now());
        if (c.change == AckChangeCase::Change::StopMidFrame) {
            receiver->SetAcknowledging(false);
        } else {
            receiver.reset();
        }
    }
    machine.Advance(start + 2 * CanBus::AckErrorBits(frame) * OneMbit - machine.Now());

    ASSERT_FALSE(events.empty());
    const BusEvent& first = events.front();
    EXPECT_EQ(first.kind, c.acknowledged ? BusEvent::Kind::Frame : BusEvent::Kind::AckError);
    EXPECT_EQ(first.start, start);
    if (c.acknowledged) {
        EXPECT_EQ(first.end, start + CanBus::FrameBits(frame) * OneMbit);
    }
    EXPECT_EQ(sender.Sent(), c.acknowledged ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AckChangeTest,
    ::testing::Values(
        AckChangeCase{"stops at the slot's first bit", AckChangeCase::Change::StopAtTime, -1000, false},
        AckChangeCase{"stops as the slot ends", AckChangeCase::Change::StopAtTime, 0, false},
        AckChangeCase{"stops just after the slot", AckChangeCase::Change::StopAtTime, 1, true},
        AckChangeCase{"told to stop within the slot", AckChangeCase::Change::StopMidFrame, -500, false},
        AckChangeCase{"told to stop once the slot is over", AckChangeCase::Change::StopMidFrame, 500, true},
        AckChangeCase{"leaves within the frame", AckChangeCase::Change::DetachMidFrame, -30000, false},
        AckChangeCase{"leaves after the slot", AckChangeCase::Change::DetachMidFrame, 2000, true}),
    [](const ::testing::TestParamInfo<AckChangeCase>& param) {
        std::string name = param.param.name;
        std::replace_if(
            name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); },
            '_');
        return name;
    });

TEST_F(CanBusTest, AContendedFrameIsLookedAtBeforeItsEnd) {
    const CanFrame low = Standard(0x100);
    const CanFrame high = Standard(0x200);
    ScriptedPeer a(bus, OneMbit, {{0, high}});
    ScriptedPeer b(bus, OneMbit, {{0, low}});
    AckPeer ack(bus, OneMbit);
    machine.Advance(OneMbit);
    EXPECT_LT(bus.NextEventAt(), CanBus::FrameBits(low) * OneMbit) << "two contenders";
    machine.Advance(Ms);
    EXPECT_EQ(a.Sent() + b.Sent(), 2U);
}

TEST_F(CanBusTest, ANodeThatDoesNotAcknowledgeStillReceivesWhenAnotherDoes) {
    const CanFrame frame = Standard(0x321);
    ScriptedPeer sender(bus, OneMbit, {{0, frame}});
    RecordingPeer listenOnly(bus, OneMbit);
    listenOnly.SetAcknowledging(false);
    machine.Advance(Ms);
    EXPECT_EQ(sender.Sent(), 0U);
    EXPECT_GT(sender.Failed(), 0U);
    EXPECT_TRUE(listenOnly.Frames().empty()) << "an unacknowledged frame is received by nobody";

    AckPeer ack(bus, OneMbit);
    machine.Advance(Ms);
    EXPECT_EQ(sender.Sent(), 1U);
    ASSERT_EQ(listenOnly.Frames().size(), 1U);
    EXPECT_EQ(listenOnly.Frames()[0].frame, frame);
    EXPECT_EQ(listenOnly.Frames()[0].at + OneMbit, sender.SentAt()[0]) << "one bit before the sender";
}

TEST_F(CanBusTest, APeerThatStopsAcknowledgingLeavesLaterFramesUnsent) {
    ScriptedPeer sender(bus, OneMbit, {{0, Standard(0x001)}, {Ms, Standard(0x002)}});
    RecordingPeer receiver(bus, OneMbit);
    receiver.StopAcknowledgingAt(Ms / 2);
    machine.Advance(3 * Ms);

    EXPECT_EQ(sender.Sent(), 1U);
    EXPECT_EQ(sender.Waiting(), 1U);
    EXPECT_GT(sender.Failed(), 0U);
    EXPECT_EQ(receiver.Frames().size(), 1U);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, BusEvent::Kind::AckError);
    EXPECT_EQ(events.back().frame, Standard(0x002));

    sender.Cancel();  // the frame on the wire ends; nothing follows it
    machine.Advance(Ms);
    const size_t settled = events.size();
    machine.Advance(Ms);
    EXPECT_EQ(events.size(), settled);
    EXPECT_EQ(sender.Waiting(), 0U);
}

TEST_F(CanBusTest, ASeriesMakesEachFrameWhenDueAndKeepsOnlyTheLastEndTimes) {
    constexpr uint64_t Count = ScriptedPeer::SentAtKept + 500;
    uint64_t made = 0;
    ScriptedPeer sender(bus, OneMbit);
    AckPeer ack(bus, OneMbit);
    // Period 0: every frame is due at once and they go back to back.
    sender.SendSeries({0, 0, Count, [&made](uint64_t n) {
                           ++made;
                           return Standard(0x100, 1, {static_cast<uint8_t>(n)});
                       }});
    const Nanos frameNs = CanBus::FrameBits(Standard(0x100, 1, {0})) * OneMbit;

    machine.Advance(100 * frameNs);
    ASSERT_GT(sender.Sent(), 50U);
    EXPECT_EQ(made, sender.Sent() + 1) << "only the frame on the wire is made ahead of its turn";
    EXPECT_EQ(sender.Waiting(), Count - sender.Sent());

    machine.Advance(2 * Count * frameNs);
    EXPECT_EQ(sender.Sent(), Count);
    EXPECT_EQ(sender.Waiting(), 0U);
    ASSERT_EQ(events.size(), Count);
    for (uint64_t n = 0; n < Count; ++n) {
        ASSERT_EQ(events[n].frame.data[0], static_cast<uint8_t>(n)) << n;
    }
    const std::vector<Nanos> ends = sender.SentAt();
    ASSERT_EQ(ends.size(), ScriptedPeer::SentAtKept);
    for (size_t i = 0; i < ends.size(); ++i) {
        // Sent at the last bit of end of frame, three bits before the frame's end.
        ASSERT_EQ(ends[i] + 3 * OneMbit, events[Count - ScriptedPeer::SentAtKept + i].end) << i;
    }
}

TEST_F(CanBusTest, FramesDueTogetherGoSendsFirstThenSeriesInTheOrderAdded) {
    ScriptedPeer sender(bus, OneMbit);
    AckPeer ack(bus, OneMbit);
    const Nanos start = 10 * Us;
    // B's second frame is due while A is on the wire, before C is offered.
    sender.SendSeries({start, Us, 2, [](uint64_t n) { return Standard(0x0B0 + n); }});
    sender.SendSeries({start, 0, 1, [](uint64_t) { return Standard(0x0C0); }});
    sender.Send(start, Standard(0x0A0));
    // A series with a period longer than a frame: each starts when due.
    ScriptedPeer periodic(bus, OneMbit);
    periodic.SendSeries({2 * Ms, Ms, 3, [](uint64_t) { return Standard(0x7F0); }});
    machine.Advance(5 * Ms);

    std::vector<uint32_t> order;
    std::vector<Nanos> periodicStarts;
    for (const BusEvent& e : events) {
        if (e.sender == &sender) {
            order.push_back(e.frame.id);
        } else {
            periodicStarts.push_back(e.start);
        }
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{0x0A0, 0x0B0, 0x0C0, 0x0B1}));
    EXPECT_EQ(periodicStarts, (std::vector<Nanos>{2 * Ms, 3 * Ms, 4 * Ms}));

    periodic.SendSeries({6 * Ms, Ms, UINT64_MAX, [](uint64_t) { return Standard(0x7F1); }});
    EXPECT_EQ(periodic.Waiting(), SIZE_MAX);
    periodic.Cancel();
    machine.Advance(5 * Ms);
    EXPECT_EQ(periodic.Sent(), 3U);
    EXPECT_EQ(periodic.Waiting(), 0U);
}

TEST_F(CanBusTest, ANodeJoiningMidFrameDoesNotAcknowledgeIt) {
    const CanFrame frame = Standard(0x055, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    ScriptedPeer sender(bus, OneMbit, {{0, frame}});
    machine.Advance(20 * Us);
    AckPeer late(bus, OneMbit);
    machine.Advance(Ms);

    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].kind, BusEvent::Kind::AckError);
    EXPECT_EQ(events[1].kind, BusEvent::Kind::Frame);
    EXPECT_EQ(events[1].start, events[0].end);
    EXPECT_EQ(late.FramesReceived(), 1U);
}

TEST_F(CanBusTest, APeerAtAnotherBitRateNeitherReceivesNorAcknowledges) {
    const CanFrame frame = Standard(0x123, 1, {0x42});
    ScriptedPeer sender(bus, OneMbit, {{0, frame}});
    RecordingPeer slow(bus, HalfMbit);
    machine.Advance(Ms);
    EXPECT_EQ(sender.Sent(), 0U);
    EXPECT_GT(bus.AckErrors(), 0U);

    RecordingPeer same(bus, OneMbit);
    machine.Advance(Ms);
    EXPECT_EQ(sender.Sent(), 1U);
    EXPECT_EQ(same.Frames().size(), 1U);
    EXPECT_TRUE(slow.Frames().empty());
}

// ---- Pulled cable -------------------------------------------------------------------

TEST_F(CanBusTest, APulledSenderIsAloneOnItsWireAndBlocksNobody) {
    const CanFrame lonely = Standard(0x001);  // would win arbitration on the segment
    const CanFrame other = Standard(0x400, 1, {0x99});
    ScriptedPeer pulled(bus, OneMbit, {{0, lonely}});
    ScriptedPeer sender(bus, OneMbit, {{0, other}});
    RecordingPeer receiver(bus, OneMbit);
    bus.SetConnected(&pulled, false);
    EXPECT_FALSE(bus.Connected(&pulled));
    EXPECT_TRUE(bus.Connected(&sender));
    machine.Advance(Ms);

    EXPECT_EQ(pulled.Sent(), 0U);
    EXPECT_EQ(pulled.Failed(), Ms / (CanBus::AckErrorBits(lonely) * OneMbit));
    EXPECT_EQ(sender.SentAt(), std::vector<Nanos>{(CanBus::FrameBits(other) - 3) * OneMbit});
    ASSERT_EQ(receiver.Frames().size(), 1U);
    EXPECT_EQ(receiver.Frames()[0].frame, other);
    size_t lonelyAttempts = 0;
    for (const BusEvent& e : events) {
        if (e.sender == &pulled) {
            EXPECT_TRUE(e.pulled);
            EXPECT_EQ(e.kind, BusEvent::Kind::AckError);
            EXPECT_EQ(e.start, lonelyAttempts * CanBus::AckErrorBits(lonely) * OneMbit);
            ++lonelyAttempts;
        }
    }
    EXPECT_EQ(lonelyAttempts, pulled.Failed());

    bus.SetConnected(&pulled, true);
    machine.Advance(Ms);
    EXPECT_EQ(pulled.Sent(), 1U);
    EXPECT_EQ(receiver.Frames().size(), 2U);
}

TEST_F(CanBusTest, APulledReceiverGetsNothingUntilReplugged) {
    ScriptedPeer sender(bus, OneMbit, {{0, Standard(0x010)}, {Ms, Standard(0x020)}});
    AckPeer ack(bus, OneMbit);
    RecordingPeer receiver(bus, OneMbit);
    bus.SetConnected(&receiver, false);
    machine.Advance(Ms / 2);
    bus.SetConnected(&receiver, true);
    machine.Advance(Ms);

    EXPECT_EQ(sender.Sent(), 2U);
    ASSERT_EQ(receiver.Frames().size(), 1U);
    EXPECT_EQ(receiver.Frames()[0].frame, Standard(0x020));
}

TEST_F(CanBusTest, PullingTheSenderMidFrameEndsItUnacknowledgedOnItsOwnWire) {
    const CanFrame frame = Standard(0x123, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    ScriptedPeer sender(bus, OneMbit, {{0, frame}});
    ScriptedPeer other(bus, OneMbit, {{0, Standard(0x700)}});
    RecordingPeer receiver(bus, OneMbit);
    machine.Advance(30 * Us);
    bus.SetConnected(&sender, false);
    machine.Advance(CanBus::AckErrorBits(frame) * OneMbit - 30 * Us);

    EXPECT_EQ(sender.Failed(), 1U);
    ASSERT_FALSE(events.empty());
    // The segment was free from the pull on: the other frame went out at once.
    EXPECT_EQ(events[0].sender, &other);
    EXPECT_EQ(events[0].start, 30 * Us);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1].sender, &sender);
    EXPECT_TRUE(events[1].pulled);
    EXPECT_EQ(events[1].kind, BusEvent::Kind::AckError);
    EXPECT_EQ(events[1].start, 0U);
    EXPECT_EQ(events[1].end, CanBus::AckErrorBits(frame) * OneMbit);
    ASSERT_EQ(receiver.Frames().size(), 1U);
    EXPECT_EQ(receiver.Frames()[0].frame, Standard(0x700));

    bus.SetConnected(&sender, true);
    machine.Advance(Ms);
    EXPECT_EQ(sender.Sent(), 1U);
    ASSERT_EQ(receiver.Frames().size(), 2U);
    EXPECT_EQ(receiver.Frames()[1].frame, frame);
}

TEST_F(CanBusTest, ASenderLeavingBusTrafficMidFrameBreaksTheFrameForTheOthers) {
    // 0x123 with 1..8: wire bits 28, 29 are 1 0. The sender stops driving at bit 30;
    // the receiver reads recessive from there, and the sixth recessive bit (35) is a
    // stuff error. Its flag takes bits 36..41, the delimiter 42..49, intermission
    // 50..52.
    const CanFrame frame = Standard(0x123, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    ScriptedPeer sender(bus, OneMbit, {{0, frame}});
    RecordingPeer receiver(bus, OneMbit);
    machine.Advance(30 * Us);
    sender.SetBitPeriod(0);  // as a controller put into reset mode
    machine.Advance(Ms);

    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, BusEvent::Kind::ErrorFrame);
    EXPECT_EQ(events[0].node, &receiver);
    EXPECT_EQ(events[0].error.kind, sim::BusErrorKind::Stuff);
    EXPECT_EQ(events[0].error.bit, 35U);
    EXPECT_EQ(events[0].end, 53 * Us);
    EXPECT_EQ(sender.Failed(), 0U) << "a node that left is told nothing";
    EXPECT_TRUE(receiver.Frames().empty());

    sender.SetBitPeriod(OneMbit);
    machine.Advance(Ms);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1].kind, BusEvent::Kind::Frame);
    EXPECT_EQ(events[1].start, 30 * Us + Ms);  // sent again from its start of frame
    EXPECT_EQ(receiver.Frames().size(), 1U);
}

}  // namespace
