// Traces of a segment as candump logs and pcap captures, and the replay of a log onto
// another segment.
#include "sim/io/can_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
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

constexpr Nanos Stall = 1000 * Ms;

// A log's frames with the times a replay started at `start` gives them.
std::vector<sim::ReplayPeer::Entry> Script(const std::string& text, Nanos start) {
    sim::CandumpReader reader(sim::TextSource(text), [](uint32_t line, const std::string& problem) {
        ADD_FAILURE() << "line " << line << ": " << problem;
    });
    std::vector<sim::ReplayPeer::Entry> script;
    sim::CandumpLine line;
    uint32_t number = 0;
    std::optional<sim::ReplayClock> clock;
    while (reader.Next(line, number)) {
        if (!clock) {
            clock.emplace(reader.Start(), start, 60'000 * Ms);
        }
        Nanos shortened = 0;
        script.push_back({clock->Due(line.at, shortened), line.frame});
    }
    return script;
}

sim::ReplayPeer::Source Source(std::vector<sim::ReplayPeer::Entry> script) {
    return [script = std::move(script), next = size_t{0}](sim::ReplayPeer::Entry& entry) mutable {
        if (next == script.size()) {
            return false;
        }
        entry = script[next++];
        return true;
    };
}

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
    auto pcap = CanTraceFile::Create(pcapPath, CanTraceFile::Format::Pcapng, error);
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

    // What went over the segment: two frames, ACK errors, the third frame again; and
    // the pulled node's attempts on a wire of its own, with the changes of its error
    // state (warning, then passive).
    uint64_t ackErrors = 0;
    uint64_t pulledAttempts = 0;
    uint64_t stateChanges = 0;
    for (const sim::BusEvent& e : events) {
        pulledAttempts += e.pulled ? 1 : 0;
        stateChanges += e.kind == sim::BusEvent::Kind::StateChange ? 1 : 0;
        ackErrors += e.kind == sim::BusEvent::Kind::AckError && !e.pulled ? 1 : 0;
    }
    EXPECT_GT(pulledAttempts, 16U);
    ASSERT_GE(ackErrors, 1U);
    EXPECT_EQ(stateChanges, 0U) << "peers keep no counters";
    ASSERT_EQ(events.size(), 3 + ackErrors + pulledAttempts);
    std::string expected;
    for (const sim::BusEvent& e : events) {
        expected += e.kind == sim::BusEvent::Kind::Frame
                        ? sim::FormatCandumpFrame(e.end, "b0", e.frame)
                        : sim::FormatCandumpError(e.end, "b0", sim::socketcan::ErrorFrameOf(e));
    }
    EXPECT_EQ(ReadFile(logPath), expected);
    EXPECT_EQ(log->Frames(), 3U);
    EXPECT_EQ(log->ErrorFrames(), ackErrors + pulledAttempts);
    EXPECT_EQ(log->StateChanges(), 0U);

    // pcapng: the section header, the segment's interface (named, nanosecond
    // stamps), then one enhanced packet block per frame or error frame.
    const std::string bytes = ReadFile(pcapPath);
    constexpr size_t SectionBlock = 28;
    constexpr size_t InterfaceBlock = 20 + 8 + 8 + 4;  // if_name "b0", if_tsresol, end of options
    constexpr size_t PacketBlock = 32 + sim::SocketCanFrameSize;
    ASSERT_EQ(bytes.size(), SectionBlock + InterfaceBlock + events.size() * PacketBlock);
    EXPECT_EQ(Native32(bytes, 0), sim::pcapng::SectionHeader);
    EXPECT_EQ(Native32(bytes, 8), sim::pcapng::ByteOrderMagic);
    EXPECT_EQ(Native32(bytes, SectionBlock), sim::pcapng::InterfaceDescription);
    EXPECT_EQ(Native32(bytes, SectionBlock + 8) & 0xFFFF, sim::LinkTypeSocketCan);
    EXPECT_EQ(bytes.substr(SectionBlock + 16, 4), std::string("\2\0\2\0", 4));
    EXPECT_EQ(bytes.substr(SectionBlock + 20, 2), "b0");
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        const size_t at = SectionBlock + InterfaceBlock + i * PacketBlock;
        EXPECT_EQ(Native32(bytes, at), sim::pcapng::EnhancedPacket);
        EXPECT_EQ(Native32(bytes, at + 4), PacketBlock);
        EXPECT_EQ(Native32(bytes, at + 8), 0U);  // the interface
        const uint64_t stamp = (uint64_t{Native32(bytes, at + 12)} << 32) | Native32(bytes, at + 16);
        EXPECT_EQ(stamp, events[i].end);
        EXPECT_EQ(Native32(bytes, at + 20), sim::SocketCanFrameSize);
        EXPECT_EQ(Native32(bytes, at + 24), sim::SocketCanFrameSize);
        const auto frame = events[i].kind == sim::BusEvent::Kind::Frame ? sim::SocketCanFrame(events[i].frame)
                                                                        : sim::SocketCanError(events[i]);
        EXPECT_EQ(bytes.substr(at + 28, sim::SocketCanFrameSize),
                  std::string(reinterpret_cast<const char*>(frame.data()), frame.size()));
        EXPECT_EQ(Native32(bytes, at + PacketBlock - 4), PacketBlock);
    }
}

// Told who the nodes are, a log ends each line with its direction and a capture
// gives each packet its sender's name as the comment and its direction as the flags;
// a node the trace does not know is received, and its packets carry no options.
TEST_F(TraceTest, NamedNodesGiveEachRecordItsSenderAndDirection) {
    ScriptedPeer sender(bus, OneMbit, script);
    RecordingPeer receiver(bus, OneMbit);
    ScriptedPeer pulled(bus, OneMbit, {{0, Frame(0x7FF, false, false, 0)}});
    bus.SetConnected(&pulled, false);
    ScriptedPeer stranger(bus, OneMbit, {{500 * Us, Frame(0x100, false, false, 1, {0x11})}});
    const sim::TraceSource own{"port 0.1", true};
    const sim::TraceSource other{"peer p", false};
    const sim::TraceSourceOf sources = [&](const sim::CanNode* node) -> const sim::TraceSource* {
        return node == &sender ? &own : node == &pulled ? &other : nullptr;
    };
    std::string error;
    const std::string logPath = TempPath("log");
    const std::string pcapPath = TempPath("pcap");
    auto log = CanTraceFile::Create(logPath, CanTraceFile::Format::Candump, error);
    auto pcap = CanTraceFile::Create(pcapPath, CanTraceFile::Format::Pcapng, error);
    ASSERT_TRUE(log && pcap) << error;
    for (CanTraceFile* file : {log.get(), pcap.get()}) {
        file->SetSources(sources);
        file->Watch(bus);
    }
    log->SetDirectionField(true);
    std::vector<sim::BusEvent> events;
    bus.AddObserver([&](const sim::BusEvent& e) { events.push_back(e); });
    receiver.StopAcknowledgingAt(2 * Ms);  // the sender's third frame: ACK errors, then sent
    machine.Advance(Ms);
    bus.SetConnected(&stranger, false);  // its frame sent, it acknowledges no more
    machine.Advance(Ms + 100 * Us);
    receiver.SetAcknowledging(true);
    machine.Advance(Ms);
    ASSERT_TRUE(log->Close(error)) << error;
    ASSERT_TRUE(pcap->Close(error)) << error;

    std::string expected;
    uint64_t fromSender = 0;
    uint64_t fromPulled = 0;
    uint64_t fromStranger = 0;
    for (const sim::BusEvent& e : events) {
        fromSender += e.sender == &sender ? 1 : 0;
        fromPulled += e.sender == &pulled ? 1 : 0;
        fromStranger += e.sender == &stranger ? 1 : 0;
        std::string line = e.kind == sim::BusEvent::Kind::Frame
                               ? sim::FormatCandumpFrame(e.end, "b0", e.frame)
                               : sim::FormatCandumpError(e.end, "b0", sim::socketcan::ErrorFrameOf(e));
        line.insert(line.size() - 1, e.sender == &sender ? " T" : " R");
        expected += line;
    }
    ASSERT_GT(fromSender, 3U) << "the sender's frames and its unacknowledged attempts";
    ASSERT_GT(fromPulled, 0U);
    ASSERT_EQ(fromStranger, 1U);
    ASSERT_EQ(events.size(), fromSender + fromPulled + fromStranger);
    EXPECT_EQ(ReadFile(logPath), expected);

    // Each enhanced packet block: 28 bytes of header and the frame, then for a named
    // sender the comment (padded to 4 bytes), the flags and the end of options.
    const std::string bytes = ReadFile(pcapPath);
    size_t at = 28 + 40;  // the section header and the interface
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_LE(at + 12, bytes.size());
        ASSERT_EQ(Native32(bytes, at), sim::pcapng::EnhancedPacket);
        const uint32_t length = Native32(bytes, at + 4);
        const size_t options = at + 28 + sim::SocketCanFrameSize;
        if (events[i].sender == &stranger) {
            EXPECT_EQ(length, 28 + sim::SocketCanFrameSize + 4) << "an unknown node's packet has no options";
        } else {
            const bool local = events[i].sender == &sender;
            const std::string comment =
                local ? std::string("\1\0\x08\0port 0.1", 12) : std::string("\1\0\x06\0peer p\0\0", 12);
            ASSERT_EQ(length, 28 + sim::SocketCanFrameSize + 12 + 8 + 4 + 4);
            EXPECT_EQ(bytes.substr(options, 12), comment);
            EXPECT_EQ(bytes.substr(options + 12, 4), std::string("\2\0\4\0", 4));
            EXPECT_EQ(Native32(bytes, options + 16),
                      local ? sim::pcapng::FlagsOutbound : sim::pcapng::FlagsInbound);
            EXPECT_EQ(Native32(bytes, options + 20), 0U);  // opt_endofopt
        }
        EXPECT_EQ(Native32(bytes, at + length - 4), length);
        at += length;
    }
    EXPECT_EQ(at, bytes.size());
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
    EXPECT_TRUE(full->Failed());
    EXPECT_NE(error.find("writing /dev/full failed"), std::string::npos) << error;
    // Nothing reached the file, so nothing counts as written.
    EXPECT_EQ(full->Frames() + full->ErrorFrames(), 0U);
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
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<sim::ReplayPeer::Entry> parsed = Script(text, 10 * Ms);
    ASSERT_EQ(parsed.size(), 3U);

    // On a second machine whose controllers come out of reset mode only at 3 ms: the
    // replay waits for them, then plays at their rate from its start at 10 ms.
    sim::Machine other;
    CanBus replayBus{other, "b1"};
    Nanos controllerPeriod = 0;
    const Nanos start = 10 * Ms;
    sim::ReplayPeer replay(
        replayBus, Source(parsed), [&] { return controllerPeriod; }, Stall);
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
    sim::ReplayPeer punctual(
        onTime, Source(parsed), [] { return OneMbit; }, Stall);
    RecordingPeer listener(onTime, OneMbit);
    third.Advance(start + 5 * Ms);
    const auto timed = listener.Frames();
    ASSERT_EQ(timed.size(), 3U);
    for (size_t i = 0; i < 3; ++i) {
        // The log holds each end to the microsecond; the replayed frame starts at its
        // end's distance from the first end.
        const Nanos loggedEnd = original[i].at / Us * Us;
        const Nanos firstEnd = original[0].at / Us * Us;
        const Nanos duration = original[i].at - script[i].at;
        EXPECT_EQ(timed[i].at, start + (loggedEnd - firstEnd) + duration) << i;
    }
}

// A replay only backlogged (many frames due at one instant) sends every frame however
// long the backlog takes; one that nobody acknowledges gives up once its frame has
// waited the stall limit, and a gap beyond the longest is shortened to it.
TEST(ReplayPeerTest, GivesUpOnlyWhatCannotGetOnTheBus) {
    constexpr size_t Frames = 20'000;  // some 2.4 s of 1 Mbit/s traffic, all due at once
    std::vector<sim::ReplayPeer::Entry> burst(Frames,
                                              sim::ReplayPeer::Entry{0, Frame(0x123, false, false, 8)});
    sim::Machine machine;
    CanBus bus{machine, "b0"};
    sim::ReplayPeer replay(
        bus, Source(burst), [] { return OneMbit; }, Stall);
    RecordingPeer receiver(bus, OneMbit);
    for (int step = 0; step < 100 && !replay.Done(); ++step) {
        machine.Advance(100 * Ms);
        EXPECT_FALSE(replay.GiveUpIfStalled()) << "at " << machine.Now();
    }
    EXPECT_TRUE(replay.Done());
    EXPECT_EQ(replay.Sent(), Frames);
    EXPECT_FALSE(replay.GaveUp());

    sim::Machine alone;
    CanBus quiet{alone, "b1"};
    sim::ReplayPeer unheard(
        quiet, Source({{0, Frame(0x1, false, false, 0)}, {0, Frame(0x2, false, false, 0)}}),
        [] { return OneMbit; }, Stall);
    alone.Advance(Stall - Ms);
    EXPECT_FALSE(unheard.GiveUpIfStalled());
    alone.Advance(2 * Ms);
    EXPECT_TRUE(unheard.GiveUpIfStalled());
    EXPECT_TRUE(unheard.Done());
    EXPECT_EQ(unheard.Sent(), 0U);
    EXPECT_GT(unheard.Failed(), 0U);
    const uint64_t attempts = unheard.Failed();
    alone.Advance(10 * Ms);
    // The attempt on the wire when it gave up ends; no other follows.
    EXPECT_LE(unheard.Failed(), attempts + 1) << "a replay that gave up still sends";
}

TEST(ReplayPeerTest, AWaitingReplayTakesNothingUntilItBegins) {
    sim::Machine machine;
    CanBus bus{machine, "b0"};
    size_t taken = 0;
    Nanos start = 0;
    // The source's times count from the moment the replay begins, as the runner's do.
    sim::ReplayPeer replay(
        bus,
        [&](sim::ReplayPeer::Entry& entry) {
            if (taken == 2) {
                return false;
            }
            entry = {start + taken * Ms, Frame(0x100 + static_cast<uint32_t>(taken), false, false, 0)};
            ++taken;
            return true;
        },
        [] { return OneMbit; }, Stall, true);
    RecordingPeer receiver(bus, OneMbit);
    machine.Advance(Stall + 10 * Ms);  // longer than any stall: waiting is none
    EXPECT_TRUE(replay.Waiting());
    EXPECT_FALSE(replay.GiveUpIfStalled());
    EXPECT_FALSE(replay.Done());
    EXPECT_EQ(taken, 0U);
    {
        std::lock_guard lock(machine.Lock());
        start = machine.Now();
        replay.Begin();
        replay.Begin();  // a second start changes nothing
    }
    machine.Advance(5 * Ms);
    EXPECT_TRUE(replay.Done());
    const auto frames = receiver.Frames();
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[0].frame, Frame(0x100, false, false, 0));
    EXPECT_GT(frames[1].at, start + Ms);
    EXPECT_EQ(replay.Sent(), 2U);
}

TEST(ReplayClockTest, ShortensLongGapsAndKeepsOrder) {
    constexpr Nanos S = 1000 * Ms;
    sim::ReplayClock clock(100 * S, 5 * S, 60 * S);
    Nanos cut = 0;
    EXPECT_EQ(clock.Due(100 * S, cut), 5 * S);
    EXPECT_EQ(clock.Due(160 * S, cut), 65 * S);  // a gap of exactly the longest is kept
    EXPECT_EQ(cut, 0U);
    EXPECT_EQ(clock.Due(10'000'000'160 * S, cut), 125 * S);
    EXPECT_EQ(cut, 10'000'000'000 * S - 60 * S);
    EXPECT_EQ(clock.Due(50 * S, cut), 125 * S);  // stamped earlier: right after the one before
    EXPECT_EQ(clock.Due(10'000'000'161 * S, cut), 126 * S);
}

// Two segments in one capture, read by tshark: each frame under its segment's
// interface name, at the time the offset puts it (a wall-clock start for the run),
// with its sender's name and direction where the trace knows the sender.
TEST(TraceFileTest, TsharkShowsEachSegmentAsANamedInterfaceAtTheOffsetTime) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark not installed";
    }
    sim::Machine machine;
    CanBus b0{machine, "b0"};
    CanBus b1{machine, "b1"};
    std::string error;
    const std::string path = TempPath("pcapng");
    auto pcap = CanTraceFile::Create(path, CanTraceFile::Format::Pcapng, error);
    ASSERT_TRUE(pcap) << error;
    pcap->Watch(b0);
    pcap->Watch(b1);
    constexpr Nanos Start = 1'700'000'000'000'000'000;  // 2023-11-14 22:13:20 UTC
    pcap->SetTimeOffset(Start);
    ScriptedPeer first(b0, OneMbit, {{0, Frame(0x100, false, false, 1, {0x11})}});
    RecordingPeer firstListener(b0, OneMbit);
    ScriptedPeer second(b1, OneMbit, {{Ms, Frame(0x200, false, false, 1, {0x22})}});
    RecordingPeer secondListener(b1, OneMbit);
    const sim::TraceSource named{"port 0.1", true};
    pcap->SetSources([&](const sim::CanNode* node) { return node == &first ? &named : nullptr; });
    machine.Advance(3 * Ms);
    ASSERT_TRUE(pcap->Close(error)) << error;
    // The trace stamps a frame at the end of its intermission, four bits (at 1 Mbit/s)
    // after its receivers took it.
    const Nanos firstEnd = firstListener.Frames().at(0).at + 4 * Us;
    const Nanos secondEnd = secondListener.Frames().at(0).at + 4 * Us;

    const std::string command =
        "tshark -r '" + path +
        "' -T fields -E separator=, -e frame.interface_name -e can.id "
        "-e frame.time_epoch -e frame.comment -e frame.packet_flags_direction 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        out += chunk;
    }
    ASSERT_EQ(pclose(pipe), 0) << out;
    const auto epoch = [](Nanos ns) {
        char text[40];
        std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(ns / 1'000'000'000),
                      static_cast<unsigned long long>(ns % 1'000'000'000));
        return std::string(text);
    };
    EXPECT_EQ(out, "b0,256," + epoch(Start + firstEnd) + ",port 0.1,0x00000002\nb1,512," +
                       epoch(Start + secondEnd) + ",,\n");
}

}  // namespace
