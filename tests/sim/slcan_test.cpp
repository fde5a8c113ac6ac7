// The slcan adapter: its command parser, the line splitting of the host's byte
// stream, the frame lines it sends, and the adapter on a bus segment with peers.
#include "sim/io/slcan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/io/slcan_gateway.h"
#include "sim/machine/machine.h"

#include "tests/sim/make_frame.h"

namespace {

using sim::CanBus;
using sim::CanFrame;
using sim::Nanos;
using sim::RecordingPeer;
using sim::ScriptedPeer;
using sim::SlcanPort;
using Kind = sim::slcan::Command::Kind;

constexpr Nanos OneMbit = 1000;
constexpr Nanos Ms = 1'000'000;
const std::string Ok = "\r";
const std::string Bell = "\a";

using vorntest::Frame;

// ---- Parser ---------------------------------------------------------------------------

struct GoodCommand {
    const char* line;
    Kind kind;
    Nanos bitPeriod = 0;
    CanFrame frame{};
    bool on = false;
};

const GoodCommand GoodCommands[] = {
    {"O", Kind::Open},
    {"L", Kind::ListenOnly},
    {"C", Kind::Close},
    {"F", Kind::Status},
    {"V", Kind::Version},
    {"N", Kind::Serial},
    {"Z1", Kind::Timestamps, 0, {}, true},
    {"Z0", Kind::Timestamps, 0, {}, false},
    {"S0", Kind::BitRate, 100'000},
    {"S3", Kind::BitRate, 10'000},
    {"S7", Kind::BitRate, 1'250},
    {"S8", Kind::BitRate, 1'000},
    // 16 MHz controller: 0x00/0x14 is 1 Mbit/s, 0x31/0x1C is 10 kbit/s.
    {"s0014", Kind::BitTiming, 1'000},
    {"s311c", Kind::BitTiming, 100'000},
    {"t1230", Kind::Transmit, 0, Frame(0x123, false, false, 0)},
    {"t7FF80102030405060708", Kind::Transmit, 0, Frame(0x7FF, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8})},
    {"t0002aBcD", Kind::Transmit, 0, Frame(0x000, false, false, 2, {0xAB, 0xCD})},
    {"T1FFFFFFF1EE", Kind::Transmit, 0, Frame(0x1FFFFFFF, true, false, 1, {0xEE})},
    {"r1235", Kind::Transmit, 0, Frame(0x123, false, true, 5)},
    {"R000000008", Kind::Transmit, 0, Frame(0x0, true, true, 8)},
};

TEST(SlcanParse, GoodCommands) {
    for (const GoodCommand& c : GoodCommands) {
        SCOPED_TRACE(c.line);
        const auto command = sim::slcan::ParseCommand(c.line);
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(command->kind, c.kind);
        EXPECT_EQ(command->bitPeriod, c.bitPeriod);
        EXPECT_EQ(command->on, c.on);
        if (c.kind == Kind::Transmit) {
            EXPECT_EQ(command->frame, c.frame);
        }
    }
}

const char* const BadCommands[] = {
    "",   // nothing
    "X",  // unknown command
    "o",  // commands are case-sensitive
    "O1",
    "CC",
    "F0",
    "V1",  // trailing characters
    "S9",
    "S",
    "S10",
    "Sx",  // no such rate
    "Z",
    "Z2",  // timestamps on or off only
    "s001",
    "s00145",
    "s00G4",  // four hex digits
    "t123",
    "t12",
    "t",  // no length
    "t1239",
    "t123A",       // length 0..8 only
    "t8000",       // standard identifier above 7FF
    "T200000000",  // extended identifier above 1FFFFFFF
    "T1234567",    // short identifier
    "t12310",
    "t123201",    // too few data digits
    "t12310102",  // too many data digits
    "t1231G0",
    "t12G0",
    "T1234567G0",  // not hex
    "r12310",
    "R0000000010",                   // remote frames carry no data
    "t7FF8010203040506070801",       // data beyond the length
    "T1FFFFFFF8010203040506070801",  // longer than any command
};

TEST(SlcanParse, BadCommandsAreRefused) {
    for (const char* line : BadCommands) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(sim::slcan::ParseCommand(line).has_value());
    }
}

TEST(SlcanFormat, FrameLinesForTheHost) {
    EXPECT_EQ(sim::slcan::FormatFrame(Frame(0x678, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}), std::nullopt),
              "t67880102030405060708\r");
    EXPECT_EQ(sim::slcan::FormatFrame(Frame(0xABCDE, true, false, 1, {0xFE}), std::nullopt),
              "T000ABCDE1FE\r");
    EXPECT_EQ(sim::slcan::FormatFrame(Frame(0x001, false, true, 3), uint16_t{59999}), "r0013EA5F\r");
    EXPECT_EQ(sim::slcan::FormatFrame(Frame(0x1FFFFFFF, true, true, 15), uint16_t{0}), "R1FFFFFFF80000\r");
    EXPECT_EQ(sim::slcan::FormatFrame(Frame(0x7FF, false, false, 12, {1, 2, 3, 4, 5, 6, 7, 8}), std::nullopt),
              "t7FF80102030405060708\r");
}

TEST(SlcanLineReader, SplitsAtCarriageReturnAcrossChunksAndFlagsOverlongLines) {
    sim::slcan::LineReader reader;
    std::vector<std::pair<std::string, bool>> lines;
    const auto sink = [&](std::string_view line, bool overlong) { lines.emplace_back(line, overlong); };
    reader.Feed("S8\rO", sink);
    reader.Feed("\r\nt12", sink);
    reader.Feed("30\r", sink);
    reader.Feed(std::string(100, 'x') + "\rF\r\r", sink);
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines[0], std::make_pair(std::string("S8"), false));
    EXPECT_EQ(lines[1], std::make_pair(std::string("O"), false));
    EXPECT_EQ(lines[2], std::make_pair(std::string("t1230"), false));
    EXPECT_TRUE(lines[3].second);
    EXPECT_EQ(lines[4], std::make_pair(std::string("F"), false));
    EXPECT_EQ(lines[5], std::make_pair(std::string(""), false));
}

// ---- The adapter on a segment -----------------------------------------------------------

class SlcanPortTest : public ::testing::Test {
  protected:
    sim::Machine machine;
    CanBus bus{machine, "b0"};
};

TEST_F(SlcanPortTest, ChannelStateDecidesWhatIsAllowed) {
    SlcanPort port(bus);
    const std::vector<std::pair<const char*, std::string>> dialogue = {
        {"t1230", Bell},  // closed: nothing is sent
        {"F", Bell},      // status only while open
        {"", Ok},         // a bare CR clears the line
        {"C", Ok},        // closing a closed channel does no harm
        {"V", "V1010\r"}, {"N", "NVS01\r"}, {"S9", Bell},          {"S6", Ok},     {"S8", Ok},
        {"Z1", Ok},       {"O", Ok},        {"O", Bell},  // already open
        {"S4", Bell},                                     // no rate change while open
        {"Z0", Bell},     {"t1230", "z\r"}, {"T000001230", "Z\r"}, {"F", "F00\r"}, {"C", Ok},
        {"L", Ok},        {"t1230", Bell},  // listen-only never sends
        {"C", Ok},
    };
    for (const auto& [line, answer] : dialogue) {
        SCOPED_TRACE(line);
        EXPECT_EQ(port.Execute(line), answer);
    }
}

TEST_F(SlcanPortTest, HostFramesGoOnTheBusInOrderWithTheirFields) {
    SlcanPort port(bus);
    RecordingPeer receiver(bus, OneMbit);
    ASSERT_EQ(port.Execute("O"), Ok);
    ASSERT_EQ(port.Execute("t12321122"), "z\r");
    ASSERT_EQ(port.Execute("T1ABCDEF00"), "Z\r");
    ASSERT_EQ(port.Execute("r7FF8"), "z\r");
    ASSERT_EQ(port.Execute("R000000013"), "Z\r");
    machine.Advance(Ms);
    const auto frames = receiver.Frames();
    ASSERT_EQ(frames.size(), 4U);
    EXPECT_EQ(frames[0].frame, Frame(0x123, false, false, 2, {0x11, 0x22}));
    EXPECT_EQ(frames[1].frame, Frame(0x1ABCDEF0, true, false, 0));
    EXPECT_EQ(frames[2].frame, Frame(0x7FF, false, true, 8));
    EXPECT_EQ(frames[3].frame, Frame(0x1, true, true, 3));
    EXPECT_EQ(port.FramesFromHost(), 4U);
    EXPECT_EQ(port.TakeOutput(), "");  // its own frames do not come back
}

TEST_F(SlcanPortTest, BusFramesReachTheHostOnlyWhileOpenWithTimestampsWhenAskedFor) {
    SlcanPort port(bus);
    ScriptedPeer sender(bus, OneMbit,
                        {{0, Frame(0x100, false, false, 1, {0xAA})},
                         {2 * Ms, Frame(0x101, false, false, 0)},
                         {1'234 * Ms, Frame(0x1234567, true, true, 4)}});
    RecordingPeer other(bus, OneMbit);
    machine.Advance(Ms);
    EXPECT_EQ(port.TakeOutput(), "");  // closed: received nothing

    ASSERT_EQ(port.Execute("Z1"), Ok);
    ASSERT_EQ(port.Execute("O"), Ok);
    machine.Advance(3 * Ms);
    machine.AdvanceTo(1'235 * Ms);
    // Milliseconds of the frame's end, wrapping every minute: 2.05 ms and 1234.07 ms.
    const CanFrame first = Frame(0x101, false, false, 0);
    const std::string firstStamp = sim::slcan::FormatFrame(first, uint16_t{2});
    EXPECT_EQ(port.TakeOutput(), firstStamp + "R012345674" + "04D2" + "\r");
    EXPECT_EQ(port.FramesToHost(), 2U);
}

TEST_F(SlcanPortTest, OpenPortAcknowledgesListenOnlyDoesNot) {
    ScriptedPeer sender(bus, OneMbit, {{0, Frame(0x100, false, false, 0)}});
    SlcanPort port(bus);
    ASSERT_EQ(port.Execute("L"), Ok);
    machine.Advance(Ms);
    EXPECT_EQ(sender.Sent(), 0U);
    EXPECT_GT(sender.Failed(), 0U);
    EXPECT_EQ(port.TakeOutput(), "");  // nobody acknowledged, so nobody received
    ASSERT_EQ(port.Execute("C"), Ok);
    ASSERT_EQ(port.Execute("O"), Ok);
    machine.Advance(Ms);
    EXPECT_EQ(sender.Sent(), 1U);
    EXPECT_EQ(port.TakeOutput(), "t1000\r");
}

TEST_F(SlcanPortTest, UnacknowledgedSendsSetTheBusErrorFlagAndAFullQueueRefuses) {
    SlcanPort port(bus);
    RecordingPeer slow(bus, 2 * OneMbit);  // another rate: never acknowledges ours
    ASSERT_EQ(port.Execute("O"), Ok);
    for (size_t i = 0; i < SlcanPort::MaxQueuedFrames; ++i) {
        ASSERT_EQ(port.Execute("t1230"), "z\r");
    }
    EXPECT_EQ(port.Execute("t1230"), Bell);
    machine.Advance(Ms);
    EXPECT_EQ(port.Execute("F"), "F82\r");
    EXPECT_EQ(port.Execute("F"), "F00\r");  // reading clears the flags
    machine.Advance(Ms);
    EXPECT_EQ(port.Execute("F"), "F80\r");  // the retries go on
    // Closing drops the queue; at the peer's rate the frames that follow get through.
    ASSERT_EQ(port.Execute("C"), Ok);
    ASSERT_EQ(port.Execute("s0114"), Ok);  // 16 MHz: 2 x 125 ns a quantum, 8 quanta: 500 kbit/s
    ASSERT_EQ(port.Execute("O"), Ok);
    ASSERT_EQ(port.Execute("t1231AA"), "z\r");
    machine.Advance(Ms);
    ASSERT_EQ(slow.Frames().size(), 1U);
    EXPECT_EQ(slow.Frames()[0].frame, Frame(0x123, false, false, 1, {0xAA}));
    EXPECT_EQ(port.Execute("F"), "F00\r");
}

// A fully loaded 1 Mbit/s bus of the frames that need the most line time for their
// bus time: the default line carries every one, with or without timestamps.
struct LoadCase {
    const char* name;
    CanFrame frame;
    bool timestamps;
};

TEST_F(SlcanPortTest, TheDefaultLineCarriesAFullyLoadedBus) {
    const LoadCase cases[] = {
        {"8-byte standard", Frame(0x7FF, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}), true},
        {"empty standard", Frame(0x000, false, false, 0), true},
        {"empty extended", Frame(0x1FFFFFFF, true, false, 0), true},
        {"extended remote", Frame(0x1, true, true, 8), false},
    };
    constexpr size_t Count = 2000;
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        SlcanPort port(bus);
        ScriptedPeer sender(bus, OneMbit, std::vector<ScriptedPeer::Entry>(Count, {machine.Now(), c.frame}));
        ASSERT_EQ(port.Execute(c.timestamps ? "Z1" : "Z0"), Ok);
        ASSERT_EQ(port.Execute("O"), Ok);
        machine.Advance(1000 * Ms);
        ASSERT_EQ(sender.Sent(), Count);
        EXPECT_EQ(port.FramesToHost(), Count);
        EXPECT_EQ(port.FramesDropped(), 0U);
        EXPECT_EQ(port.Execute("F"), "F00\r");
        EXPECT_EQ(port.TakeLines().size(), Count);
    }
}

TEST_F(SlcanPortTest, ASlowLineLosesFramesToAFullQueueAndFlagsThem) {
    constexpr uint64_t Baud = 115'200;
    SlcanPort port(bus, Baud);
    const CanFrame frame = Frame(0x7FF, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    const size_t lineLength = sim::slcan::FormatFrame(frame, std::nullopt).size();
    const Nanos lineTime = (10 * lineLength * 1'000'000'000 + Baud - 1) / Baud;
    constexpr size_t Count = 1000;
    ScriptedPeer sender(bus, OneMbit, std::vector<ScriptedPeer::Entry>(Count, {0, frame}));
    int wakeUps = 0;
    port.SetOutputReady([&] { ++wakeUps; });
    ASSERT_EQ(port.Execute("O"), Ok);
    machine.Advance(200 * Ms);
    ASSERT_EQ(sender.Sent(), Count);
    const Nanos busDone = sender.SentAt().back();
    // The line carries one frame after another from the first one's end on.
    const uint64_t carried = port.FramesToHost();
    EXPECT_EQ(carried, (machine.Now() - sender.SentAt().front()) / lineTime);
    EXPECT_EQ(port.FramesOnLine(), SlcanPort::MaxHostQueue - (machine.Now() - busDone) / lineTime);
    EXPECT_EQ(port.FramesDropped() + carried + port.FramesOnLine(), Count);
    EXPECT_EQ(port.Execute("F"), "F08\r");
    EXPECT_EQ(port.Execute("F"), "F00\r");  // reading clears the flag
    // The queue drains at the line's pace and nothing more is lost.
    machine.Advance(1000 * Ms);
    EXPECT_EQ(port.FramesOnLine(), 0U);
    EXPECT_EQ(port.FramesToHost() + port.FramesDropped(), Count);
    EXPECT_EQ(port.TakeOutput().size(), port.FramesToHost() * lineLength);
    EXPECT_GT(wakeUps, 0);
    EXPECT_EQ(port.Execute("F"), "F00\r");
}

}  // namespace

// ---- The gateway on a pseudo-terminal ---------------------------------------------------

class Terminal {
  public:
    // `idle` runs while an answer is awaited: the line to the program runs in virtual
    // time, which the test moves on.
    Terminal(const std::string& path, std::function<void()> idle)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)), idle_(std::move(idle)) {}
    ~Terminal() { Close(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    void Write(std::string_view text) {
        ASSERT_EQ(write(fd_, text.data(), text.size()), ssize_t(text.size()));
    }
    // Reads up to and including the next CR or BELL; empty after a second without one.
    std::string Answer() {
        std::string answer;
        for (int waited = 0; waited < 1000;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) {
                waited += 10;
                idle_();
                continue;
            }
            char c = 0;
            if (read(fd_, &c, 1) != 1) {
                break;
            }
            answer += c;
            if (c == '\r' || c == '\a') {
                return answer;
            }
        }
        return "";
    }

  private:
    int fd_;
    std::function<void()> idle_;
};

TEST_F(SlcanPortTest, GatewayServesThePortOnARawTerminalAcrossSessions) {
    sim::SlcanGateway gateway(bus);
    std::string error;
    ASSERT_TRUE(gateway.Start(error)) << error;
    ASSERT_EQ(gateway.PtyPath().rfind("/dev/pts/", 0), 0U) << gateway.PtyPath();
    ScriptedPeer sender(bus, OneMbit);
    RecordingPeer receiver(bus, OneMbit);
    {
        Terminal program(gateway.PtyPath(), [&] { machine.Advance(Ms); });
        ASSERT_TRUE(program.IsOpen());
        // Commands split across writes, a line feed, bad input in between; CR and the
        // BELL pass the raw terminal unchanged.
        program.Write("S");
        program.Write("8\r\nO\r");
        EXPECT_EQ(program.Answer(), Ok);
        EXPECT_EQ(program.Answer(), Ok);
        program.Write("t12\r" + std::string(500, '7') + "\rt3211AB\r");
        EXPECT_EQ(program.Answer(), Bell);
        EXPECT_EQ(program.Answer(), Bell);
        EXPECT_EQ(program.Answer(), "z\r");
        for (int i = 0; i < 100 && receiver.Frames().empty(); ++i) {
            machine.Advance(Ms);
        }
        ASSERT_EQ(receiver.Frames().size(), 1U);
        EXPECT_EQ(receiver.Frames()[0].frame, Frame(0x321, false, false, 1, {0xAB}));

        sender.Send(machine.Now(), Frame(0x0AB, true, false, 2, {1, 2}));
        machine.Advance(Ms);
        EXPECT_EQ(program.Answer(), "T000000AB20102\r");
        EXPECT_FALSE(gateway.HungUp());
        // Left unread when the program closes the terminal: discarded.
        sender.Send(machine.Now(), Frame(0x0AC, false, false, 0));
        machine.Advance(Ms);
        for (int i = 0; i < 200 && gateway.FramesWritten() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(gateway.FramesWritten(), 2U);
    }
    const auto waitFor = [](const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return gateway.HungUp(); }));
    EXPECT_EQ(gateway.Sessions(), 1U);
    EXPECT_EQ(gateway.SessionsClosed(), 1U);
    // With no program on the terminal the channel stays open: the adapter goes on
    // acknowledging, and what its line carries is lost to the host.
    sender.Send(machine.Now(), Frame(0x0AD, false, false, 0));
    sender.Send(machine.Now(), Frame(0x0AE, false, false, 0));
    machine.Advance(Ms);
    EXPECT_EQ(sender.Waiting(), 0U);
    ASSERT_TRUE(waitFor([&] { return gateway.FramesWhileClosed() == 2; }));
    {
        Terminal program(gateway.PtyPath(), [&] { machine.Advance(Ms); });
        ASSERT_TRUE(program.IsOpen());
        ASSERT_TRUE(waitFor([&] { return !gateway.HungUp(); }));
        EXPECT_EQ(gateway.Sessions(), 2U);
        sender.Send(machine.Now(), Frame(0x0AF, false, false, 1, {7}));
        machine.Advance(Ms);
        EXPECT_EQ(program.Answer(), "t0AF107\r");  // nothing from before comes first
        program.Write("F\r");
        EXPECT_EQ(program.Answer(), "F00\r");  // losses on the host's side are not the adapter's
    }
    ASSERT_TRUE(waitFor([&] { return gateway.SessionsClosed() == 2; }));
    EXPECT_EQ(gateway.Commands(), 6U);
    EXPECT_EQ(gateway.Refused(), 2U);
    gateway.Stop();
    EXPECT_EQ(gateway.FramesWritten(), 3U);
    EXPECT_EQ(gateway.FramesWhileClosed(), 2U);
    EXPECT_EQ(gateway.FramesLeft() + gateway.FramesUnread(), 0U);
}

TEST_F(SlcanPortTest, AProgramThatStopsReadingLosesFramesNotTheSimulation) {
    sim::SlcanGateway gateway(bus);
    std::string error;
    ASSERT_TRUE(gateway.Start(error)) << error;
    // Far more than the terminal and the gateway hold for a program: 40000 lines of 22
    // bytes, some 880 KB.
    constexpr size_t Count = 40'000;
    ScriptedPeer sender(bus, OneMbit);
    Terminal program(gateway.PtyPath(), [&] { machine.Advance(Ms); });
    program.Write("O\r");
    ASSERT_EQ(program.Answer(), Ok);
    for (size_t i = 0; i < Count; ++i) {
        sender.Send(machine.Now(), Frame(0x7FF, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}));
    }
    machine.Advance(6000 * Ms);
    ASSERT_EQ(sender.Sent(), Count);
    EXPECT_EQ(gateway.Port().FramesToHost(), Count);  // the line kept up
    for (int i = 0; i < 1000 && gateway.FramesWritten() + gateway.FramesUnread() < Count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(gateway.FramesUnread(), 0U);
    EXPECT_EQ(gateway.Port().Execute("F"), "F08\r");
    gateway.Stop();
    EXPECT_EQ(gateway.FramesWritten() + gateway.FramesUnread() + gateway.FramesLeft(), Count);
    EXPECT_EQ(gateway.Port().FramesDropped(), 0U);  // none lost in the adapter itself
}

TEST_F(SlcanPortTest, RandomInputOnlyEverGetsAProtocolAnswer) {
    SlcanPort port(bus);
    RecordingPeer receiver(bus, OneMbit);
    std::mt19937 random(11);
    const char characters[] = "OLCSsTtRrFVNZ0123456789ABCDEFabcdefxX\a\r\n\0\xff ";
    const std::string alphabet(characters, sizeof characters - 1);
    sim::slcan::LineReader reader;
    uint64_t accepted = 0;
    for (int n = 0; n < 20000; ++n) {
        // Half of the lines start like a command and go on in hex digits, so some of
        // them are good; the rest are any bytes at all.
        std::string bytes;
        const bool commandLike = random() % 2 == 0;
        if (commandLike) {
            bytes += "tTrRSOCFZ"[random() % 9];
        }
        const size_t length = random() % (commandLike ? 24 : 40);
        for (size_t i = 0; i < length; ++i) {
            bytes +=
                commandLike ? "0123456789ABCDEFabcdef1"[random() % 23] : alphabet[random() % alphabet.size()];
        }
        bytes += '\r';
        reader.Feed(bytes, [&](std::string_view line, bool overlong) {
            const std::string answer = overlong ? Bell : port.Execute(line);
            ASSERT_FALSE(answer.empty());
            ASSERT_TRUE(answer == Bell || answer.back() == '\r') << line;
            if (answer != Bell && !line.empty() &&
                (line[0] == 't' || line[0] == 'T' || line[0] == 'r' || line[0] == 'R')) {
                // Whatever was taken for sending is a frame the host could have meant.
                const auto command = sim::slcan::ParseCommand(line);
                ASSERT_TRUE(command.has_value()) << line;
                std::string upper(line);
                for (char& c : upper) {
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
                upper[0] = line[0];  // the command letter tells standard from extended
                EXPECT_EQ(sim::slcan::FormatFrame(command->frame, std::nullopt), upper + "\r");
                ++accepted;
            }
        });
        machine.Advance(Ms / 10);
    }
    EXPECT_GT(accepted, 0U);
}
