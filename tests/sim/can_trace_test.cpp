// Traces of a segment as candump logs and pcap captures, and the replay of a log onto
// another segment.
#include "sim/io/can_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/bus/can_peers.h"
#include "sim/io/candump.h"
#include "sim/io/replay_peer.h"
#include "sim/machine/machine.h"

#include "tests/sim/make_frame.h"

namespace {

using sim::CanBus;
using sim::CanFrame;
using sim::CanTraceFile;
using sim::Nanos;
using sim::RecordingPeer;
using sim::ScriptedPeer;

constexpr Nanos OneMbit = 1000;
constexpr Nanos Us = 1000;
constexpr Nanos Ms = 1000 * Us;

using vorntest::Frame;

std::string TempPath(const char* name) {
    return ::testing::TempDir() + "vorncan_trace_" + name + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

uint32_t Native32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// A segment with a sender, a receiver that stops acknowledging for a while, and a
// node whose cable is pulled, all watched by a candump trace and a pcap trace.
class TraceTest : public ::testing::Test {
  protected:
    sim::Machine machine;
    CanBus bus{machine, "b0"};
    const std::vector<ScriptedPeer::Entry> script = {
        {0, Frame(0x678, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8})},
        {1 * Ms, Frame(0x1ABCDEF0, true, true, 4)},
        {2 * Ms, Frame(0x001, false, false, 1, {0xEE})},
    };
};

TEST_F(TraceTest, EveryFrameAndAckErrorOnTheSegmentGoesToBothFiles) {
    std::string error;
    const std::string logPath = TempPath("log");
    const std::string pcapPath = TempPath("pcap");
    auto log = CanTraceFile::Create(logPath, CanTraceFile::Format::Candump, error);
    auto pcap = CanTraceFile::Create(pcapPath, CanTraceFile::Format::Pcap, error);
    ASSERT_TRUE(log && pcap) << error;
    log->Watch(bus);
    pcap->Watch(bus);
    std::vector<sim::BusEvent> events;
    bus.AddObserver([&](const sim::BusEvent& e) { events.push_back(e); });

    ScriptedPeer sender(bus, OneMbit, script);
    RecordingPeer receiver(bus, OneMbit);
    ScriptedPeer pulled(bus, OneMbit, {{0, Frame(0x7FF, false, false, 0)}});
    bus.SetConnected(&pulled, false);
    receiver.StopAcknowledgingAt(2 * Ms);  // the third frame goes unacknowledged once
    machine.Advance(2 * Ms + 100 * Us);
    receiver.SetAcknowledging(true);
    machine.Advance(Ms);
    ASSERT_TRUE(log->Close(error)) << error;
    ASSERT_TRUE(pcap->Close(error)) << error;

    // What went over the segment: two frames, ACK errors, the third frame again; the
    // pulled node's attempts were on a wire of its own.
    std::vector<const sim::BusEvent*> segment;
    uint64_t ackErrors = 0;
    uint64_t pulledAttempts = 0;
    for (const sim::BusEvent& e : events) {
        if (e.pulled) {
            ++pulledAttempts;
            continue;
        }
        segment.push_back(&e);
        ackErrors += e.kind == sim::BusEvent::Kind::AckError ? 1 : 0;
    }
    EXPECT_GT(pulledAttempts, 0U);
    ASSERT_GE(ackErrors, 1U);
    ASSERT_EQ(segment.size(), 3 + ackErrors);
    ASSERT_EQ(segment[2]->kind, sim::BusEvent::Kind::AckError);
    std::string expected;
    for (const sim::BusEvent* e : segment) {
        expected += e->kind == sim::BusEvent::Kind::Frame ? sim::FormatCandumpFrame(e->end, "b0", e->frame)
                                                          : sim::FormatCandumpAckError(e->end, "b0");
    }
    EXPECT_EQ(ReadFile(logPath), expected);
    EXPECT_EQ(log->Frames(), 3U);
    EXPECT_EQ(log->ErrorFrames(), ackErrors);

    const std::string bytes = ReadFile(pcapPath);
    constexpr size_t Header = 24;
    constexpr size_t Record = 16 + sim::SocketCanFrameSize;
    ASSERT_EQ(bytes.size(), Header + segment.size() * Record);
    EXPECT_EQ(Native32(bytes, 0), 0xA1B2C3D4U);
    EXPECT_EQ(Native32(bytes, 20), sim::LinkTypeSocketCan);
    for (size_t i = 0; i < segment.size(); ++i) {
        SCOPED_TRACE(i);
        const size_t at = Header + i * Record;
        EXPECT_EQ(Native32(bytes, at), segment[i]->end / 1'000'000'000);
        EXPECT_EQ(Native32(bytes, at + 4), segment[i]->end % 1'000'000'000 / 1000);
        EXPECT_EQ(Native32(bytes, at + 8), sim::SocketCanFrameSize);
        EXPECT_EQ(Native32(bytes, at + 12), sim::SocketCanFrameSize);
        const auto frame = segment[i]->kind == sim::BusEvent::Kind::Frame
                               ? sim::SocketCanFrame(segment[i]->frame)
                               : sim::SocketCanAckError();
        EXPECT_EQ(bytes.substr(at + 16, sim::SocketCanFrameSize),
                  std::string(reinterpret_cast<const char*>(frame.data()), frame.size()));
    }
}

TEST_F(TraceTest, AFileThatCannotBeWrittenIsReported) {
    std::string error;
    EXPECT_EQ(CanTraceFile::Create("/nonexistent/dir/trace.log", CanTraceFile::Format::Candump, error),
              nullptr);
    EXPECT_NE(error.find("cannot write /nonexistent/dir/trace.log"), std::string::npos) << error;
    auto full = CanTraceFile::Create("/dev/full", CanTraceFile::Format::Candump, error);
    ASSERT_NE(full, nullptr) << error;
    full->Watch(bus);
    ScriptedPeer sender(bus, OneMbit, script);
    RecordingPeer receiver(bus, OneMbit);
    machine.Advance(3 * Ms);
    EXPECT_FALSE(full->Close(error));
    EXPECT_NE(error.find("writing /dev/full failed"), std::string::npos) << error;
}

TEST_F(TraceTest, ATraceReplayedElsewhereKeepsFramesAndSpacing) {
    std::string error;
    const std::string logPath = TempPath("log");
    auto log = CanTraceFile::Create(logPath, CanTraceFile::Format::Candump, error);
    ASSERT_TRUE(log) << error;
    log->Watch(bus);
    ScriptedPeer sender(bus, OneMbit, script);
    RecordingPeer receiver(bus, OneMbit);
    machine.Advance(5 * Ms);
    ASSERT_TRUE(log->Close(error)) << error;
    const auto original = receiver.Frames();
    ASSERT_EQ(original.size(), 3U);

    std::ifstream in(logPath);
    const sim::CandumpLog parsed = sim::ReadCandumpLog(in);
    ASSERT_TRUE(parsed.skipped.empty());
    ASSERT_EQ(parsed.frames.size(), 3U);

    // On a second machine whose controllers come out of reset mode only at 3 ms: the
    // replay waits for them, then plays at their rate from its start at 10 ms.
    sim::Machine other;
    CanBus replayBus{other, "b1"};
    Nanos controllerPeriod = 0;
    const Nanos start = 10 * Ms;
    sim::ReplayPeer replay(replayBus, sim::ReplayPeer::ScriptOf(parsed, start),
                           [&] { return controllerPeriod; });
    RecordingPeer target(replayBus, OneMbit);
    other.Advance(start + 5 * Ms);
    EXPECT_EQ(replay.Sent(), 0U);  // the controllers are in reset mode
    {
        std::lock_guard lock(other.Lock());
        controllerPeriod = OneMbit;
        replayBus.Kick();
    }
    other.Advance(Ms);
    EXPECT_TRUE(replay.Done());
    EXPECT_EQ(replay.Failed(), 0U);
    const auto replayed = target.Frames();
    ASSERT_EQ(replayed.size(), 3U);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(replayed[i].frame, original[i].frame);
    }

    // Started on time: late frames go back to back, each no earlier than its time.
    sim::Machine third;
    CanBus onTime{third, "b2"};
    sim::ReplayPeer punctual(onTime, sim::ReplayPeer::ScriptOf(parsed, start), [] { return OneMbit; });
    RecordingPeer listener(onTime, OneMbit);
    third.Advance(start + 5 * Ms);
    const auto timed = listener.Frames();
    ASSERT_EQ(timed.size(), 3U);
    for (size_t i = 0; i < 3; ++i) {
        // The log holds each end to the microsecond; the replayed frame starts at its
        // end's distance from the first end.
        const Nanos loggedEnd = original[i].end / Us * Us;
        const Nanos firstEnd = original[0].end / Us * Us;
        const Nanos duration = original[i].end - script[i].at;
        EXPECT_EQ(timed[i].end, start + (loggedEnd - firstEnd) + duration) << i;
    }
}

}  // namespace
