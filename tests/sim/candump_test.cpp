// The candump log format: trace lines as the tools write them, the parser's verdict on
// good and bad lines, and whole logs with bad lines among good ones.
#include "sim/io/candump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/io/can_trace.h"

#include "tests/sim/make_frame.h"

namespace {

using sim::CandumpLine;
using sim::CanFrame;
using sim::Nanos;

using vorntest::Frame;

struct FormatCase {
    const char* name;
    Nanos at;
    CanFrame frame;
    const char* line;
};

const FormatCase FormatCases[] = {
    {"the test program's frame", 120'000, Frame(0x678, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
     "(0000000000.000120) b0 678#0102030405060708\n"},
    {"standard id is masked to 11 bits", 1'500'000'000, Frame(0x12345678, false, false, 1, {0xAB}),
     "(0000000001.500000) b0 678#AB\n"},
    {"no data", 0, Frame(0x000, false, false, 0), "(0000000000.000000) b0 000#\n"},
    {"extended, 8 digits", 999, Frame(0x1ABCDEF0, true, false, 2, {0x00, 0xFF}),
     "(0000000000.000000) b0 1ABCDEF0#00FF\n"},
    {"extended id is masked to 29 bits", 1000, Frame(0xFFFFFFFF, true, false, 0),
     "(0000000000.000001) b0 1FFFFFFF#\n"},
    {"remote frame with its length code", 7'000'001'000, Frame(0x123, false, true, 5, {9, 9}),
     "(0000000007.000001) b0 123#R5\n"},
    {"extended remote frame", 0, Frame(0x100, true, true, 0), "(0000000000.000000) b0 00000100#R0\n"},
    {"remote length code above 8 is written as 8", 0, Frame(0x7FF, false, true, 15),
     "(0000000000.000000) b0 7FF#R8\n"},
    {"data length code above 8 carries 8 bytes", 0, Frame(0x001, false, false, 12, {1, 2, 3, 4, 5, 6, 7, 8}),
     "(0000000000.000000) b0 001#0102030405060708\n"},
};

TEST(CandumpFormat, FramesAsCandumpWritesThem) {
    for (const FormatCase& c : FormatCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sim::FormatCandumpFrame(c.at, "b0", c.frame), c.line);
    }
}

// Error frames as the Linux CAN stack lays them out: error flag and classes in the
// identifier; data[1] the controller state, data[2] the protocol error type (0x80: on
// transmission), data[3] where in the frame, data[6..7] the transmit and receive
// error counters.
sim::BusEvent ErrorEvent(sim::BusEvent::Kind kind, sim::BusError error, uint8_t tec, uint8_t rec) {
    sim::BusEvent e{kind, 0, 0, sim::CanFrame{}, nullptr, false};
    e.error = error;
    e.state.tec = tec;
    e.state.rec = rec;
    return e;
}
sim::BusEvent StateEvent(bool warning, bool passive, bool busOff, bool restarted, uint8_t tec, uint8_t rec) {
    sim::BusEvent e{sim::BusEvent::Kind::StateChange, 0, 0, sim::CanFrame{}, nullptr, false};
    e.state = sim::NodeErrorState{warning, passive, busOff, restarted, tec, rec, 96};
    return e;
}

TEST(CandumpFormat, ErrorFramesCarryTheClassTheDetailsAndTheCounters) {
    using sim::BusErrorKind;
    using sim::FrameSegment;
    using Kind = sim::BusEvent::Kind;
    sim::BusEvent overload =
        ErrorEvent(Kind::ErrorFrame, {BusErrorKind::Form, FrameSegment::EndOfFrame, false, 80, 0, 1}, 0, 1);
    overload.overloadFrames = 1;
    const struct {
        const char* name;
        sim::BusEvent event;
        const char* text;
    } cases[] = {
        {"unacknowledged",
         ErrorEvent(Kind::AckError, {BusErrorKind::Ack, FrameSegment::AckSlot, true, 40, 8, 0}, 8, 0),
         "200002A8#0000801900000800"},
        {"stuff error received in the identifier",
         ErrorEvent(Kind::ErrorFrame, {BusErrorKind::Stuff, FrameSegment::Id28To21, false, 6, 0, 1}, 0, 1),
         "20000288#0000040200000001"},
        {"bit error sent in the data",
         ErrorEvent(Kind::ErrorFrame, {BusErrorKind::Bit, FrameSegment::Data, true, 30, 8, 0}, 16, 0),
         "20000288#0000810A00001000"},
        {"CRC error",
         ErrorEvent(Kind::ErrorFrame, {BusErrorKind::Crc, FrameSegment::AckDelimiter, false, 60, 0, 1}, 0, 9),
         "20000288#0000000800000009"},
        {"form error in end of frame, overload after", overload, "20000288#0000221A00000001"},
        {"dominant bits after the flag: no location",
         ErrorEvent(Kind::ErrorFrame, {BusErrorKind::Other, FrameSegment::TolerateDominant, false, 90, 0, 8},
                    0, 8),
         "20000288#0000000000000008"},
        {"transmit warning", StateEvent(true, false, false, false, 96, 0), "20000204#0008000000006000"},
        {"receive passive", StateEvent(true, true, false, false, 0, 128), "20000204#0010000000000080"},
        {"back to error active", StateEvent(false, false, false, false, 95, 0), "20000204#0040000000005F00"},
        {"bus-off", StateEvent(true, false, true, false, 127, 0), "20000240#0000000000007F00"},
        {"restarted", StateEvent(false, false, false, true, 0, 0), "20000300#0000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line =
            sim::FormatCandumpError(2'000'003'000, "b1", sim::socketcan::ErrorFrameOf(c.event));
        EXPECT_EQ(line, std::string("(0000000002.000003) b1 ") + c.text + "\n");
        CandumpLine parsed;
        std::string error;
        ASSERT_TRUE(sim::ParseCandumpLine(line.substr(0, line.size() - 1), parsed, error)) << error;
        EXPECT_EQ(parsed.kind, CandumpLine::Kind::ErrorFrame);
    }
}

struct ParseCase {
    const char* line;
    Nanos at;
    const char* iface;
    CanFrame frame;
};

const ParseCase GoodLines[] = {
    {"(1436509052.249713) vcan0 044#2A366C2BBA", 1436509052'249713'000, "vcan0",
     Frame(0x044, false, false, 5, {0x2A, 0x36, 0x6C, 0x2B, 0xBA})},
    {"(0.5) can1 7ff#", 500'000'000, "can1", Frame(0x7FF, false, false, 0)},
    {"(0.000000001) x 1fffffff#R", 1, "x", Frame(0x1FFFFFFF, true, true, 0)},
    {"(1.000000) b0 123#R8", 1'000'000'000, "b0", Frame(0x123, false, true, 8)},
    {"(1.0) b0 123#11.22.33", 1'000'000'000, "b0", Frame(0x123, false, false, 3, {0x11, 0x22, 0x33})},
    {"(1.0) b0 123#1122334455667788_E", 1'000'000'000, "b0",
     Frame(0x123, false, false, 14, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})},
    // python-can writes a direction field; CRLF line ends from other systems.
    {"(12.345678) vcan0 00000123#AA R", 12'345'678'000, "vcan0", Frame(0x123, true, false, 1, {0xAA})},
    {"(12.345678)  vcan0\t321#R T\r", 12'345'678'000, "vcan0", Frame(0x321, false, true, 0)},
};

TEST(CandumpParse, GoodLines) {
    for (const ParseCase& c : GoodLines) {
        SCOPED_TRACE(c.line);
        CandumpLine line;
        std::string error;
        ASSERT_TRUE(sim::ParseCandumpLine(c.line, line, error)) << error;
        EXPECT_EQ(line.kind, CandumpLine::Kind::Frame);
        EXPECT_EQ(line.at, c.at);
        EXPECT_EQ(line.iface, c.iface);
        EXPECT_EQ(line.frame, c.frame);
        EXPECT_EQ(line.frame.id, c.frame.id);
    }
}

struct BadCase {
    const char* line;
    const char* error;
};

const BadCase BadLines[] = {
    {"", "not (TIME) IFACE ID#DATA"},
    {"(1.0) b0", "not (TIME) IFACE ID#DATA"},
    {"(1.0) b0 123#11 X", "not (TIME) IFACE ID#DATA"},
    {"1.0 b0 123#11", "timestamp is not in parentheses"},
    {"(1) b0 123#11", "timestamp is not SECONDS.FRACTION"},
    {"(1.) b0 123#11", "timestamp is not SECONDS.FRACTION"},
    {"(-1.0) b0 123#11", "timestamp is not SECONDS.FRACTION"},
    {"(1.0x) b0 123#11", "timestamp is not SECONDS.FRACTION"},
    {"(12345678901.0) b0 123#11", "timestamp out of range"},
    {"(1.0123456789) b0 123#11", "timestamp out of range"},
    {"(1.0) interface-name-too-long 123#11", "interface name longer than 15 characters"},
    {"(1.0) b0 12311", "no '#' between identifier and data"},
    {"(1.0) b0 12#11", "identifier is not 3 or 8 hex digits"},
    {"(1.0) b0 1234#11", "identifier is not 3 or 8 hex digits"},
    {"(1.0) b0 12G#11", "identifier is not 3 or 8 hex digits"},
    {"(1.0) b0 800#11", "standard identifier above 7FF"},
    {"(1.0) b0 40000000#11", "extended identifier above 1FFFFFFF"},
    {"(1.0) b0 A0000080#", "error frame with frame flags"},
    {"(1.0) b0 123#1", "data is not pairs of hex digits"},
    {"(1.0) b0 123#1G", "data is not pairs of hex digits"},
    {"(1.0) b0 123#11..22", "data is not pairs of hex digits"},
    {"(1.0) b0 123#.11", "data is not pairs of hex digits"},
    {"(1.0) b0 123#112233445566778899", "more than 8 data bytes"},
    {"(1.0) b0 123#R9", "remote frame length is not one digit 0..8"},
    {"(1.0) b0 123#R12", "remote frame length is not one digit 0..8"},
    {"(1.0) b0 123#11_E", "_X needs 8 data bytes and a length code 9..F"},
    {"(1.0) b0 123#1122334455667788_8", "_X needs 8 data bytes and a length code 9..F"},
    {"(1.0) b0 123##311", "CAN FD frames are not supported"},
    {"(1.0) b0 123#11\x01", "control character in line"},
    {"(1.0) b0 123#11\xC3\xA9", "non-ASCII character in line"},
};

TEST(CandumpParse, BadLinesAreRefusedWithAReason) {
    for (const BadCase& c : BadLines) {
        SCOPED_TRACE(c.line);
        CandumpLine line;
        std::string error;
        EXPECT_FALSE(sim::ParseCandumpLine(c.line, line, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(CandumpParse, WhatIsWrittenReadsBackAsTheSameFrame) {
    std::mt19937 random(7);
    for (int n = 0; n < 2000; ++n) {
        CanFrame frame;
        frame.extended = (random() & 1U) != 0;
        frame.id = static_cast<uint32_t>(random()) & (frame.extended ? 0x1FFFFFFFU : 0x7FFU);
        frame.rtr = random() % 4 == 0;
        frame.dlc = static_cast<uint8_t>(random() % 9);
        for (uint8_t& byte : frame.data) {
            byte = static_cast<uint8_t>(random());
        }
        const Nanos at = static_cast<Nanos>(random()) * 1000;
        const std::string text = sim::FormatCandumpFrame(at, "b0", frame);
        CandumpLine line;
        std::string error;
        ASSERT_TRUE(sim::ParseCandumpLine(text.substr(0, text.size() - 1), line, error)) << text << error;
        ASSERT_EQ(line.frame, frame) << text;
        ASSERT_EQ(line.at, at) << text;
    }
}

// Reads a whole log; the frames with their line numbers, the problems reported.
struct ReadLog {
    struct Entry {
        uint32_t line;
        CandumpLine content;
    };
    std::vector<Entry> frames;
    std::vector<std::pair<uint32_t, std::string>> problems;
    std::unique_ptr<sim::CandumpReader> reader;

    explicit ReadLog(sim::CandumpReader::Source source) {
        reader = std::make_unique<sim::CandumpReader>(
            std::move(source),
            [this](uint32_t line, const std::string& text) { problems.emplace_back(line, text); });
        CandumpLine line;
        uint32_t number = 0;
        while (reader->Next(line, number)) {
            frames.push_back({number, line});
        }
    }
};

TEST(CandumpLogRead, BadLinesAreSkippedAndReportedByNumber) {
    std::string overlong = "(1.0) b0 123#" + std::string(300, '1');
    const ReadLog log(
        sim::TextSource("(10.000000) b0 100#01\n"
                        "\n"
                        "(10.5) b0 800#01\n"
                        "(11.000000) b0 200000A8#0000801900000000\n" +
                        overlong +
                        "\n"
                        "(9.000000) b0 101#R2\r\n"
                        "garbage\n"
                        "   \n"
                        "(12.000000) b0 00000102#0102\n"
                        "(12.500000) b0 3FFFFFFF#00\n"  // 30 bits: neither an identifier nor an error class
                        "(8.000000) b0 103#"));         // no newline at the end
    const sim::CandumpReader& reader = *log.reader;
    EXPECT_EQ(reader.Lines(), 11U);
    ASSERT_EQ(log.frames.size(), 4U);
    EXPECT_EQ(log.frames[0].line, 1U);
    EXPECT_EQ(log.frames[1].line, 6U);
    EXPECT_EQ(log.frames[1].content.frame, Frame(0x101, false, true, 2));
    EXPECT_EQ(log.frames[2].line, 9U);
    EXPECT_EQ(log.frames[2].content.frame, Frame(0x102, true, false, 2, {1, 2}));
    EXPECT_EQ(log.frames[3].line, 11U);
    EXPECT_EQ(reader.Frames(), 4U);
    EXPECT_EQ(reader.ErrorFrames(), 1U);
    // Both lines are earlier than the latest before them (11.0 and 12.0).
    EXPECT_EQ(reader.OutOfOrder(), 2U);
    EXPECT_EQ(reader.FirstOutOfOrder(), 6U);
    EXPECT_TRUE(reader.HasStart());
    EXPECT_EQ(reader.Start(), 10'000'000'000U);
    EXPECT_EQ(reader.Skipped(), 4U);
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {3, "standard identifier above 7FF"},
        {5, "line longer than 256 characters"},
        {7, "not (TIME) IFACE ID#DATA"},
        {10, "extended identifier above 1FFFFFFF"},
    };
    EXPECT_EQ(log.problems, expected);
}

TEST(CandumpLogRead, NulBytesAndEmptyInput) {
    const ReadLog empty(sim::TextSource(""));
    EXPECT_EQ(empty.reader->Lines(), 0U);
    EXPECT_FALSE(empty.reader->HasStart());
    const char raw[] = "(1.0) b0 123#11\0\n(1.0) b0 123#22\n";
    const ReadLog nul(sim::TextSource(std::string(raw, sizeof raw - 1)));
    ASSERT_EQ(nul.problems.size(), 1U);
    EXPECT_EQ(nul.problems[0].second, "control character in line");
    ASSERT_EQ(nul.frames.size(), 1U);
    EXPECT_EQ(nul.frames[0].content.frame.data[0], 0x22);
}

// An endless line (a device of zeros) and a long log of good lines both read in
// bounded memory: the reader holds one line and one chunk, whatever the input.
TEST(CandumpLogRead, HoldsOneLineWhateverTheInput) {
    uint64_t handed = 0;
    const uint64_t endless = 64ULL << 20;
    sim::CandumpReader zeros(
        [&](char* buffer, size_t size) {
            const size_t n = std::min<uint64_t>(size, endless - handed);
            std::memset(buffer, 0, n);
            handed += n;
            return n;
        },
        {});
    CandumpLine line;
    uint32_t number = 0;
    EXPECT_FALSE(zeros.Next(line, number));
    EXPECT_EQ(zeros.Lines(), 1U);
    EXPECT_EQ(zeros.Skipped(), 1U);

    const std::string good = "(0000000001.000000) b0 123#1122\n";
    uint64_t lines = 0;
    const uint64_t many = 200'000;
    size_t at = 0;
    sim::CandumpReader log(
        [&](char* buffer, size_t size) {
            size_t n = 0;
            while (n < size && lines < many) {
                const size_t take = std::min(size - n, good.size() - at);
                std::copy_n(good.data() + at, take, buffer + n);
                n += take;
                at += take;
                if (at == good.size()) {
                    at = 0;
                    ++lines;
                }
            }
            return n;
        },
        {});
    uint64_t frames = 0;
    while (log.Next(line, number)) {
        ++frames;
    }
    EXPECT_EQ(frames, many);
    EXPECT_EQ(log.Skipped(), 0U);
}

struct SocketCanCase {
    const char* name;
    CanFrame frame;
    std::array<uint8_t, 16> bytes;
};

const SocketCanCase SocketCanCases[] = {
    {"standard data",
     Frame(0x678, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
     {0x00, 0x00, 0x06, 0x78, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
    {"extended remote: both flags",
     Frame(0x1ABCDEF0, true, true, 3, {9}),
     {0xDA, 0xBC, 0xDE, 0xF0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"data length code 9..15 in the last pad byte",
     Frame(0x001, false, false, 9, {1, 2, 3, 4, 5, 6, 7, 8}),
     {0x00, 0x00, 0x00, 0x01, 8, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8}},
};

TEST(SocketCanFrame, IdentifierInNetworkOrderWithFlags) {
    for (const SocketCanCase& c : SocketCanCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sim::SocketCanFrame(c.frame), c.bytes);
    }
    const std::array<uint8_t, 16> ack = {0x20, 0x00, 0x02, 0xA8, 8, 0, 0, 0, 0, 0, 0x80, 0x19, 0, 0, 24, 0};
    EXPECT_EQ(sim::SocketCanError(
                  ErrorEvent(sim::BusEvent::Kind::AckError,
                             {sim::BusErrorKind::Ack, sim::FrameSegment::AckSlot, true, 40, 8, 0}, 24, 0)),
              ack);
}

}  // namespace

TEST(CandumpParse, RandomLinesAreEitherRefusedOrAFrameInRange) {
    std::mt19937 random(5);
    const std::string alphabet = "()0123456789.#RrTt_ ABCDEFabcdefG\t\r\x01\xff";
    const std::string prefixes[] = {"", "(1.0) b0 ", "(1.0) b0 123#", "(1.0) b0 1234567F#"};
    size_t good = 0;
    for (int n = 0; n < 50000; ++n) {
        std::string text = prefixes[random() % 4];
        const size_t length = random() % 30;
        for (size_t i = 0; i < length; ++i) {
            text += alphabet[random() % alphabet.size()];
        }
        CandumpLine line;
        std::string error;
        if (!sim::ParseCandumpLine(text, line, error)) {
            EXPECT_FALSE(error.empty()) << text;
            continue;
        }
        ++good;
        EXPECT_LE(line.frame.id, line.frame.extended ? 0x1FFFFFFFU : 0x7FFU) << text;
        EXPECT_LE(line.frame.dlc, 15U) << text;
        EXPECT_TRUE(!line.frame.rtr || line.frame.dlc <= 8) << text;
    }
    EXPECT_GT(good, 0U);
}
