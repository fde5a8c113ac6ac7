// The transmit image, the receive decoding and the timestamp rule.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "driver/frame_coding.h"
#include "platform/board_regs.h"
#include "tests/guard_page.h"
#include "tests/transfer_bench.h"

namespace vorntest {
namespace {

using vorncan::EncodeTxFrame;
using vorncan::NextStamp;
using vorncan::TxImage;

constexpr uint8_t Data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

std::vector<uint8_t> Bytes(const TxImage& image) {
    return {image.bytes, image.bytes + image.count};
}

std::vector<uint8_t> Join(std::vector<uint8_t> head, uint8_t dataBytes) {
    head.insert(head.end(), Data, Data + dataBytes);
    return head;
}

// ---- Transmit image ---------------------------------------------------------------

struct EncodeRow {
    const char* name;
    uint8_t extended;
    uint32_t id;
    uint8_t rtr;
    uint8_t length;
    std::vector<uint8_t> image;
};

void PrintTo(const EncodeRow& row, std::ostream* os) {
    *os << row.name;
}

class EncodeTest : public ::testing::TestWithParam<EncodeRow> {};

TEST_P(EncodeTest, LaysOutTheFrameForTheTransmitBuffer) {
    const EncodeRow& row = GetParam();
    // The data sits at the end of a page before an inaccessible one: a read of more
    // than min(length, 8) bytes ends the test with a fault.
    GuardedBytes data(Data, 8);
    EXPECT_EQ(Bytes(EncodeTxFrame(row.extended, row.id, row.rtr, row.length, data.Get())), row.image);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EncodeTest,
    ::testing::Values(
        EncodeRow{"StdRemoteTopId", 0, 0x7FF, 1, 0, {0x40, 0xFF, 0xF0}},
        EncodeRow{"ExtDataTopIdEightBytes", 1, 0x1FFFFFFF, 0, 8, Join({0x88, 0xFF, 0xFF, 0xFF, 0xF8}, 8)},
        // Remote frames still carry the data bytes they were given.
        EncodeRow{"ExtRemoteTwoBytes", 1, 0x12345678, 1, 2, Join({0xC2, 0x91, 0xA2, 0xB3, 0xC4}, 2)},
        EncodeRow{"StdRemoteFourBytes", 0, 0x123, 1, 4, Join({0x44, 0x24, 0x70}, 4)},
        EncodeRow{"StdIdOverflowKeepsLowElevenBits", 0, 0x12345678, 0, 8, Join({0x08, 0xCF, 0x00}, 8)},
        EncodeRow{"StdId0x800GoesOutAsZero", 0, 0x800, 0, 1, Join({0x01, 0x00, 0x00}, 1)},
        EncodeRow{"ExtIdOverflowKeepsLow29Bits", 1, 0xFFFFFFFF, 0, 0, {0x80, 0xFF, 0xFF, 0xFF, 0xF8}},
        EncodeRow{"StdNoDataIsThreeBytes", 0, 0x001, 0, 0, {0x00, 0x00, 0x20}},
        EncodeRow{"ExtNoDataIsFiveBytes", 1, 0x00000001, 0, 0, {0x80, 0x00, 0x00, 0x00, 0x08}},
        EncodeRow{"StdLengthNineSentAsEight", 0, 0x7FF, 0, 9, Join({0x08, 0xFF, 0xE0}, 8)},
        EncodeRow{"ExtLength255SentAsEight", 1, 0x0, 0, 255, Join({0x88, 0x00, 0x00, 0x00, 0x00}, 8)},
        EncodeRow{"ExtendedTwoIsExtended", 2, 0x1FFFFFFF, 0, 0, {0x80, 0xFF, 0xFF, 0xFF, 0xF8}},
        EncodeRow{"RtrFFIsRemote", 0, 0x7FF, 0xFF, 0, {0x40, 0xFF, 0xF0}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(EncodeLengthZero, ReadsNoData) {
    // An inaccessible page as the data: any read faults.
    GuardedBytes nothing(nullptr, 0);
    EXPECT_EQ(EncodeTxFrame(0, 0x7FF, 0, 0, nothing.Get()).count, 3);
    EXPECT_EQ(EncodeTxFrame(1, 0x7FF, 1, 0, nothing.Get()).count, 5);
}

// ---- Receive decoding -------------------------------------------------------------------

struct DecodeRow {
    const char* name;
    std::array<uint8_t, 13> regs;  // registers 16..28 as the receive buffer shows them
    uint8_t extended;
    uint32_t id;
    uint8_t rtr;
    uint8_t length;
    uint32_t dataAt;    // first data register read
    uint8_t dataBytes;  // data registers read (and bytes written)
};

void PrintTo(const DecodeRow& row, std::ostream* os) {
    *os << row.name;
}

class DecodeTest : public ActiveBoardTest, public ::testing::WithParamInterface<DecodeRow> {};

TEST_P(DecodeTest, ReadsEachRegisterOnceInOrderAndYieldsTheFields) {
    const DecodeRow& row = GetParam();
    {
        std::lock_guard lock(machine().Lock());
        for (uint32_t i = 0; i < row.regs.size(); ++i) {
            board().Controller(1).StickRegister(vorncan::reg::FRAME_INFO + i, row.regs[i]);
        }
    }
    uint8_t extended = 0xEE;
    uint32_t id = 0xEEEEEEEE;
    uint8_t rtr = 0xEE;
    uint8_t length = 0xEE;
    uint8_t data[8];
    std::memset(data, 0xEE, sizeof data);
    machine().SetAccessLog(true);
    machine().ClearAccessLog();
    vorncan::DecodeRxFrame(e().regionBase[1], vorncan::RxTarget{&extended, &id, &rtr, &length, data});

    EXPECT_EQ(extended, row.extended);
    EXPECT_EQ(id, row.id);
    EXPECT_EQ(rtr, row.rtr);
    EXPECT_EQ(length, row.length);
    for (uint8_t i = 0; i < 8; ++i) {
        const uint8_t expected =
            i < row.dataBytes ? row.regs[row.dataAt - vorncan::reg::FRAME_INFO + i] : 0xEE;
        EXPECT_EQ(data[i], expected) << "data byte " << int{i};
    }
    std::vector<uint32_t> reads{16, 17, 18};
    if (row.extended != 0) {
        reads.insert(reads.end(), {19, 20});
    }
    for (uint32_t i = 0; i < row.dataBytes; ++i) {
        reads.push_back(row.dataAt + i);
    }
    std::vector<uint32_t> seen;
    for (const sim::Access& access : machine().AccessLog()) {
        EXPECT_FALSE(access.write);
        seen.push_back(access.offset);
    }
    EXPECT_EQ(seen, reads);
}

constexpr std::array<uint8_t, 13> Regs(uint8_t info, uint8_t r17, uint8_t r18, uint8_t r19 = 0xD0,
                                       uint8_t r20 = 0xD1) {
    return {info, r17, r18, r19, r20, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DecodeTest,
    ::testing::Values(
        // Register 18's low five bits are not identifier bits.
        DecodeRow{"Info0x0FIsStdDataOfEight", Regs(0x0F, 0xCF, 0x1F), 0, 0x678, 0, 8, 19, 8},
        DecodeRow{"Info0xC3IsExtRemoteOfThree", Regs(0xC3, 0x91, 0xA2, 0xB3, 0xC4), 1, 0x12345678, 1, 3, 21,
                  0},
        DecodeRow{"Register20LowBitsIgnored", Regs(0x88, 0x91, 0xA2, 0xB3, 0xC7), 1, 0x12345678, 0, 8, 21, 8},
        DecodeRow{"ExtTopIdTwoBytes", Regs(0x82, 0xFF, 0xFF, 0xFF, 0xF8), 1, 0x1FFFFFFF, 0, 2, 21, 2},
        DecodeRow{"Bits5And4Ignored", Regs(0x32, 0x00, 0x20), 0, 0x001, 0, 2, 19, 2},
        DecodeRow{"StdRemoteTopId", Regs(0x40, 0xFF, 0xFF), 0, 0x7FF, 1, 0, 19, 0},
        DecodeRow{"ExtDlc15IsEight", Regs(0x8F, 0x00, 0x00, 0x00, 0x08), 1, 0x1, 0, 8, 21, 8},
        DecodeRow{"StdRemoteDlc15", Regs(0x4F, 0x24, 0x60), 0, 0x123, 1, 8, 19, 0},
        DecodeRow{"StdNoData", Regs(0x00, 0x00, 0x00), 0, 0x000, 0, 0, 19, 0}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Timestamp rule --------------------------------------------------------------------

constexpr uint32_t OneMbit = 100;  // bit period in 10 ns
constexpr uint64_t Last = 5'000'000;

struct StampRow {
    const char* name;
    uint64_t now;
    uint64_t last;
    uint32_t bitTime;
    uint8_t extended;
    uint8_t length;
    uint64_t stamp;
};

void PrintTo(const StampRow& row, std::ostream* os) {
    *os << row.name;
}

class StampTest : public ::testing::TestWithParam<StampRow> {};

TEST_P(StampTest, FollowsTheClockOrSpacesByTheFrameTime) {
    const StampRow& row = GetParam();
    EXPECT_EQ(NextStamp(row.now, row.last, row.bitTime, row.extended, row.length), row.stamp);
}

// d at 1 Mbit/s: 624 for an 11-bit frame without data, 903 for a 29-bit one;
// (552 x 8 + 3196) x 100 / 512 = 1486 for an 11-bit frame with 8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Rows, StampTest,
    ::testing::Values(
        StampRow{"EqualClockAddsFrameTime", Last, Last, OneMbit, 0, 0, Last + 624},
        StampRow{"ExactlyThousandLaterTakesClock", Last + 1000, Last, OneMbit, 0, 0, Last + 1000},
        StampRow{"NineNineNineLaterAddsFrameTime", Last + 999, Last, OneMbit, 0, 0, Last + 624},
        StampRow{"EarlierClockAddsFrameTime", Last - 50'000, Last, OneMbit, 1, 0, Last + 903},
        // A burst 30 us after a frame that took the clock runs ahead of it.
        StampRow{"BurstRunsAheadOfClock", Last + 300, Last, OneMbit, 0, 8, Last + 1486},
        StampRow{"ExtEightBytes", Last, Last, OneMbit, 1, 8, Last + 1765},
        StampRow{"NeverConfiguredRepeatsStamp", Last + 10, Last, 0, 1, 8, Last},
        StampRow{"FirstFrameAfterClearTakesClock", 123'456'789, 0, OneMbit, 0, 8, 123'456'789},
        // The slowest timing the bus timing registers allow: no 32-bit wrap.
        StampRow{"SlowestTimingNoWrap", Last, Last, 20'000, 1, 8, Last + 353'125},
        StampRow{"TenKbit", Last + 1, Last, 10'000, 0, 0, Last + 62'421},
        // 429.5 s after start the stamp crosses 2^32: the carry reaches the
        // high word, whichever branch the rule takes.
        StampRow{"FrameTimeCarriesIntoHighWord", 0xFFFF'FF00, 0xFFFF'FF00, OneMbit, 0, 0, 0x1'0000'0170},
        StampRow{"ClockAcrossTheWrapStillCloseAddsFrameTime", 0x1'0000'0100, 0xFFFF'FF00, OneMbit, 0, 0,
                 0x1'0000'0170},
        StampRow{"ClockAcrossTheWrapTakesOver", 0x1'0000'0400, 0xFFFF'FF00, OneMbit, 0, 0, 0x1'0000'0400}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(StampRule, EveryStampOfAConfiguredPortExceedsTheLast) {
    // A burst of frames read at one clock value: spaced by d, never equal.
    uint64_t last = 0;
    uint64_t stamp = NextStamp(Last, last, OneMbit, 0, 0);
    EXPECT_EQ(stamp, Last);
    for (int frame = 0; frame < 10; ++frame) {
        last = stamp;
        stamp = NextStamp(Last, last, OneMbit, 0, 0);
        EXPECT_EQ(stamp, last + 624);
    }
    // 100 us after the last stamp given the clock takes over again.
    EXPECT_EQ(NextStamp(stamp + 1000, stamp, OneMbit, 0, 0), stamp + 1000);
}

}  // namespace
}  // namespace vorntest
