// Receiving in polled mode, end to end: port 1 sends, port 2 on the same bus reads
// the controller, decodes, stamps and releases.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/board_regs.h"
#include "tests/transfer_bench.h"

namespace vorntest {
namespace {

namespace reg = vorncan::reg;

// What one polled receive hands back through CAN_ReceiveWithoutStruct.
struct Received {
    uint16_t code = 0;
    uint8_t extended = 0xAA;
    uint32_t id = 0xAAAAAAAA;
    uint8_t rtr = 0xAA;
    uint8_t length = 0xAA;
    uint8_t data[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    uint32_t high = 0xAAAAAAAA;
    uint32_t low = 0xAAAAAAAA;

    uint64_t Stamp() const { return (static_cast<uint64_t>(high) << 32) | low; }
};

class ReceiveTest : public BusBoardTest {
  protected:
    void SetUp() override {
        BusBoardTest::SetUp();
        ASSERT_EQ(Configure(1), CAN_Success);
        ASSERT_EQ(Configure(2), CAN_Success);
    }

    void Send(const CanPacket& packet) { ASSERT_EQ(CAN_SendMsg(0, 1, &packet), CAN_Success); }

    Received Receive(uint8_t port = 2) {
        Received r;
        r.code =
            CAN_ReceiveWithoutStruct(0, port, &r.extended, &r.id, &r.rtr, &r.length, r.data, &r.high, &r.low);
        return r;
    }

    // The clock as the driver reads it, in 100 ns.
    uint64_t Clock() { return machine().Now() / 100; }
};

// ---- One frame, every kind ------------------------------------------------------------

struct FrameRow {
    const char* name;
    uint8_t extended;
    uint32_t id;  // as sent
    uint8_t rtr;
    uint8_t length;
    uint32_t receivedId;
    std::vector<uint32_t> reads;  // port 2's register reads, in order
};

void PrintTo(const FrameRow& row, std::ostream* os) {
    *os << row.name;
}

class PolledFrameTest : public ReceiveTest, public ::testing::WithParamInterface<FrameRow> {};

TEST_P(PolledFrameTest, ReadsDecodesStampsAndReleasesTheFrame) {
    const FrameRow& row = GetParam();
    Send(Packet(row.extended, row.id, row.rtr, row.length, 0x31));
    machine().SetAccessLog(true);
    machine().ClearAccessLog();
    const uint64_t before = Clock();
    const Received r = Receive();
    const uint64_t after = Clock();

    ASSERT_EQ(r.code, CAN_Success);
    EXPECT_EQ(r.extended, row.extended);
    EXPECT_EQ(r.id, row.receivedId);
    EXPECT_EQ(r.rtr, row.rtr);
    EXPECT_EQ(r.length, row.length);
    for (uint8_t i = 0; i < 8; ++i) {
        const bool written = row.rtr == 0 && i < row.length;
        EXPECT_EQ(r.data[i], written ? 0x31 + i : 0xAA) << "data byte " << int{i};
    }
    // The first frame after configuration takes the clock, read during the call.
    EXPECT_GE(r.Stamp(), before);
    EXPECT_LE(r.Stamp(), after);
    EXPECT_EQ(e().lastStamp[2], r.Stamp());

    EXPECT_EQ(ReadsOf(board().PortDevice(2)), row.reads);
    EXPECT_EQ(WritesTo(board().PortDevice(2)), (std::vector<Write>{{reg::CMR, reg::CMR_RRB}}));

    // Released: nothing waits any more, and nothing is written.
    const Received again = Receive();
    EXPECT_EQ(again.code, CAN_RxEmpty);
    EXPECT_EQ(again.id, 0xAAAAAAAAU);
    EXPECT_EQ(again.high, 0xAAAAAAAAU);
    EXPECT_EQ(again.length, 0xAA);
}

std::vector<uint32_t> RegsFrom(uint32_t first, uint32_t count) {
    std::vector<uint32_t> regs{reg::SR};
    for (uint32_t i = 0; i < count; ++i) {
        regs.push_back(first + i);
    }
    return regs;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PolledFrameTest,
    ::testing::Values(FrameRow{"StdDataIdOverflow", 0, 0x12345678, 0, 8, 0x678, RegsFrom(16, 11)},
                      FrameRow{"ExtDataThreeBytes", 1, 0x1ABCDEF0, 0, 3, 0x1ABCDEF0, RegsFrom(16, 8)},
                      FrameRow{"StdRemoteNoDataRead", 0, 0x7FF, 1, 2, 0x7FF, RegsFrom(16, 3)},
                      FrameRow{"ExtRemoteNoDataRead", 1, 0x1FFFFFFF, 1, 8, 0x1FFFFFFF, RegsFrom(16, 5)},
                      FrameRow{"StdNoData", 0, 0x000, 0, 0, 0x000, RegsFrom(16, 3)}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Filter, FIFO and count -------------------------------------------------------------

TEST_F(ReceiveTest, AcceptanceFilterPassesAndBlocks) {
    // Identifier 0x123 exactly; RTR and the data bytes do not matter.
    constexpr uint32_t Code = 0x24 | (0x60U << 8);  // ACR0 = id bits 10..3, ACR1 bits 7..5 = id bits 2..0
    constexpr uint32_t Mask = 0x1FU << 8 | 0xFFU << 16 | 0xFFU << 24;
    ASSERT_EQ(Configure(2, Code, Mask), CAN_Success);
    Send(Packet(0, 0x124, 0, 2));  // acknowledged by port 2, but not taken in
    Send(Packet(0, 0x123, 0, 2));
    Send(Packet(0, 0x923, 0, 2));  // the same 11 bits go out
    EXPECT_EQ(CAN_RxMsgCount(0, 2), 2);
    EXPECT_EQ(Receive().id, 0x123U);
    EXPECT_EQ(Receive().id, 0x123U);
    EXPECT_EQ(Receive().code, CAN_RxEmpty);
}

TEST_F(ReceiveTest, UnreleasedFramesOverrunTheFifoAndTheCountFollowsRmc) {
    // An 11-bit frame with 8 data bytes takes 11 of the FIFO's 64 bytes: five fit.
    for (uint16_t n = 0; n < 6; ++n) {
        Send(Packet(0, 0x100U + n, 0, 8));
        EXPECT_EQ(CAN_RxMsgCount(0, 2), n < 5 ? n + 1 : 5);
    }
    uint8_t status = 0;
    ASSERT_EQ(CAN_Status(0, 2, &status), CAN_Success);
    EXPECT_NE(status & reg::SR_DOS, 0);
    // Refused calls count 0, like an empty port.
    EXPECT_EQ(CAN_RxMsgCount(1, 2), 0);
    EXPECT_EQ(CAN_RxMsgCount(0, 0), 0);
    EXPECT_EQ(CAN_RxMsgCount(0, 3), 0);

    for (uint16_t n = 0; n < 5; ++n) {
        EXPECT_EQ(Receive().id, 0x100U + n);
        EXPECT_EQ(CAN_RxMsgCount(0, 2), 4 - n);
    }
    EXPECT_EQ(Receive().code, CAN_RxEmpty) << "the sixth frame was lost to the overrun";
    ASSERT_EQ(CAN_ClearSoftBuffer(0, 2), CAN_Success);
    ASSERT_EQ(CAN_Status(0, 2, &status), CAN_Success);
    EXPECT_EQ(status & reg::SR_DOS, 0);
}

// ---- Timestamps on the real path --------------------------------------------------------

TEST_F(ReceiveTest, BurstRunsAheadOfTheClockUntilTheClockTakesOver) {
    Send(Packet(0, 0x10, 0, 8));
    Send(Packet(0, 0x11, 0, 8));
    Send(Packet(0, 0x12, 0, 8));
    const Received first = Receive();
    const Received second = Receive();
    const uint64_t clock = Clock();
    ASSERT_EQ(first.code, CAN_Success);
    ASSERT_EQ(second.code, CAN_Success);
    // (552 x 8 + 3196) x 100 / 512 at 1 Mbit/s, ahead of the clock a few us later.
    EXPECT_EQ(second.Stamp(), first.Stamp() + 1486);
    EXPECT_GT(second.Stamp(), clock);

    machine().Advance(1'000'000);  // 1 ms
    const uint64_t before = Clock();
    const Received third = Receive();
    EXPECT_GE(third.Stamp(), before);
    EXPECT_LE(third.Stamp(), Clock());
}

TEST_F(ReceiveTest, FirstFrameAfterResetTakesTheClockWhateverCameBefore) {
    const uint64_t future = Clock() + 1'000'000'000;
    e().lastStamp[2] = future;
    Send(Packet(0, 0x10, 0, 0));
    EXPECT_EQ(Receive().Stamp(), future + 624) << "an earlier clock keeps spacing from the last stamp";

    ASSERT_EQ(CAN_Reset(0, 2), CAN_Success);
    EXPECT_EQ(e().lastStamp[2], 0U);
    ASSERT_EQ(Configure(2), CAN_Success);
    Send(Packet(0, 0x11, 0, 0));
    const uint64_t before = Clock();
    const Received r = Receive();
    EXPECT_GE(r.Stamp(), before);
    EXPECT_LE(r.Stamp(), Clock());
}

class UnconfiguredPortTest : public BusBoardTest {};

TEST_F(UnconfiguredPortTest, FramesCloseTogetherRepeatTheStamp) {
    // Initialised but never configured: the port knows no bit period.
    ASSERT_EQ(CAN_Init(0, 2), CAN_Success);
    ASSERT_EQ(e().bitTime[2], 0U);
    // Identifier and data all zero: the acceptance filter still holds its zero reset value.
    sim::CanFrame frame;
    frame.dlc = 8;
    {
        std::lock_guard lock(machine().Lock());
        ASSERT_TRUE(board().Controller(2).InjectFrame(frame));
        ASSERT_TRUE(board().Controller(2).InjectFrame(frame));
    }
    Received r[2];
    for (Received& one : r) {
        one.code = CAN_ReceiveWithoutStruct(0, 2, &one.extended, &one.id, &one.rtr, &one.length, one.data,
                                            &one.high, &one.low);
        ASSERT_EQ(one.code, CAN_Success);
    }
    EXPECT_EQ(r[1].Stamp(), r[0].Stamp());
}

// ---- Mode change and the packet's untouched bytes -----------------------------------------

TEST_F(ReceiveTest, FramesLeftInTheRingAreDiscardedByTheFirstPolledReceive) {
    ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
    ASSERT_EQ(CAN_EnableRxIrq(0, 2), CAN_Success);
    for (uint32_t n = 0; n < 10; ++n) {
        Send(Packet(0, 0x200 + n, 0, 1));
    }
    ASSERT_EQ(CAN_RxMsgCount(0, 2), 10) << "ring mode counts the ring";

    ASSERT_EQ(CAN_DisableRxIrq(0, 2), CAN_Success);
    EXPECT_EQ(CAN_RxMsgCount(0, 2), 0) << "polled mode counts the controller, not the ring";
    Send(Packet(0, 0x333, 0, 1));
    EXPECT_EQ(CAN_RxMsgCount(0, 2), 1);
    EXPECT_EQ(vorncan::RingCount(e(), 2), 10);

    EXPECT_EQ(Receive().id, 0x333U);
    EXPECT_EQ(vorncan::RingCount(e(), 2), 0);
    EXPECT_EQ(e().ringCleared[2], 10U);
    EXPECT_EQ(Receive().code, CAN_RxEmpty) << "the ring's frames are never delivered";
}

TEST_F(ReceiveTest, ReceiveMsgWritesOnlyTheFieldsAndTheFirstLengthBytes) {
    Send(Packet(0, 0x42, 0, 3, 0x61));
    CanPacket packet = Filled(0xA5);
    ASSERT_EQ(CAN_ReceiveMsg(0, 2, &packet), CAN_Success);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&packet);
    for (const size_t at : {9, 10, 11, 26, 27, 28, 29, 30, 31}) {
        EXPECT_EQ(bytes[at], 0xA5) << "byte " << at;
    }
    EXPECT_EQ(packet.id, 0x42U);
    EXPECT_EQ(packet.extended, 0);
    EXPECT_EQ(packet.rtr, 0);
    EXPECT_EQ(packet.length, 3);
    EXPECT_EQ(packet.data[0], 0x61);
    EXPECT_EQ(packet.data[2], 0x63);
    for (uint8_t i = 3; i < 8; ++i) {
        EXPECT_EQ(packet.data[i], 0xA5) << "data byte " << int{i};
    }
    EXPECT_EQ(packet.timestamp, e().lastStamp[2]);
}

TEST_F(ReceiveTest, PolledRemoteFrameLeavesTheCallersDataAsItWas) {
    Send(Packet(0, 0x42, 1, 3));
    CanPacket packet = Filled(0x5A);
    ASSERT_EQ(CAN_ReceiveMsg(0, 2, &packet), CAN_Success);
    EXPECT_EQ(packet.rtr, 1);
    EXPECT_EQ(packet.length, 3);
    for (const uint8_t byte : packet.data) {
        EXPECT_EQ(byte, 0x5A);
    }
}

}  // namespace
}  // namespace vorntest
