// Sending: the image written to the transmit buffer, the request, the wait for
// completion, and the initialisation on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/board_regs.h"
#include "tests/guard_page.h"
#include "tests/transfer_bench.h"

namespace vorntest {
namespace {

namespace reg = vorncan::reg;

constexpr uint8_t Data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

class SendTest : public BusBoardTest {
  protected:
    // What a send writes: the image into registers 16 onward, then the request.
    static std::vector<Write> ImageThenRequest(const std::vector<uint8_t>& image) {
        std::vector<Write> writes;
        writes.reserve(image.size() + 1);
        for (size_t i = 0; i < image.size(); ++i) {
            writes.push_back({static_cast<uint32_t>(reg::FRAME_BUFFER + i), image[i]});
        }
        writes.push_back({reg::CMR, reg::CMR_TR});
        return writes;
    }

    void StartLog() {
        machine().SetAccessLog(true);
        machine().ClearAccessLog();
    }
};

sim::CanFrame Frame(bool extended, uint32_t id, bool rtr, uint8_t dlc, const uint8_t* data) {
    sim::CanFrame frame;
    frame.extended = extended;
    frame.id = id;
    frame.rtr = rtr;
    frame.dlc = dlc;
    std::copy(data, data + 8, frame.data.begin());
    return frame;
}

TEST_F(SendTest, TestProgramPacketWritesElevenBytesThenRequestsTransmission) {
    ASSERT_EQ(Configure(1), CAN_Success);
    Recorder();
    const CanPacket packet = Packet(0, 0x12345678, 0, 8);
    StartLog();
    ASSERT_EQ(CAN_SendMsg(0, 1, &packet), CAN_Success);

    EXPECT_EQ(WritesTo(board().PortDevice(1)),
              ImageThenRequest({0x08, 0xCF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
    const std::vector<uint32_t> reads = ReadsOf(board().PortDevice(1));
    ASSERT_FALSE(reads.empty());
    EXPECT_TRUE(std::all_of(reads.begin(), reads.end(), [](uint32_t at) { return at == reg::SR; }))
        << "a send reads nothing but the status register";

    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(Recorder().Frames().size(), 1U);
    EXPECT_EQ(Recorder().Frames()[0].frame, Frame(false, 0x678, false, 8, bytes));
}

struct SendRow {
    const char* name;
    uint32_t extended;
    uint32_t id;
    uint32_t rtr;
    uint32_t length;
    std::vector<uint8_t> image;
    sim::CanFrame wire;
};

void PrintTo(const SendRow& row, std::ostream* os) {
    *os << row.name;
}

class SendRowTest : public SendTest, public ::testing::WithParamInterface<SendRow> {};

TEST_P(SendRowTest, WritesTheImageAndTheFrameGoesOut) {
    const SendRow& row = GetParam();
    ASSERT_EQ(Configure(1), CAN_Success);
    Recorder();
    // Exactly the bytes that may be read, before a page that may not be touched.
    GuardedBytes data(Data, std::min<uint32_t>(row.length & 0xFF, 8));
    StartLog();
    ASSERT_EQ(CAN_SendWithoutStruct(0, 1, row.extended, row.id, row.rtr, row.length, data.Get()),
              CAN_Success);
    EXPECT_EQ(WritesTo(board().PortDevice(1)), ImageThenRequest(row.image));
    ASSERT_EQ(Recorder().Frames().size(), 1U);
    EXPECT_EQ(Recorder().Frames()[0].frame, row.wire);
}

std::vector<uint8_t> With(std::vector<uint8_t> head, uint8_t count) {
    head.insert(head.end(), Data, Data + count);
    return head;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SendRowTest,
    ::testing::Values(
        SendRow{"Length12SendsEight", 0, 0x7FF, 0, 12, With({0x08, 0xFF, 0xE0}, 8),
                Frame(false, 0x7FF, false, 8, Data)},
        SendRow{"RemoteLength4CarriesFourBytes", 0, 0x123, 1, 4, With({0x44, 0x24, 0x70}, 4),
                Frame(false, 0x123, true, 4, Data)},
        SendRow{"Extended2IsExtended", 2, 0x1ABCDEF0, 0, 2, With({0x82, 0xD5, 0xE6, 0xF7, 0x80}, 2),
                Frame(true, 0x1ABCDEF0, false, 2, Data)},
        SendRow{"ExtendedRemoteNoData",
                1,
                0x00000001,
                0xFF,
                0,
                {0xC0, 0x00, 0x00, 0x00, 0x0C},
                Frame(true, 1, true, 0, Data)},
        SendRow{"StdNoDataReadsNothing", 0, 0x001, 0, 0, {0x00, 0x00, 0x20}, Frame(false, 1, false, 0, Data)},
        // Only the low 8 bits of the flags and the length count.
        SendRow{"HighBitsOfArgumentsIgnored", 0x100, 0x555, 0x100, 0x102, With({0x02, 0xAA, 0xA0}, 2),
                Frame(false, 0x555, false, 2, Data)}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SendTest, PacketWithLength200SendsEightBytesFromThePacket) {
    ASSERT_EQ(Configure(1), CAN_Success);
    Recorder();
    // The packet ends where the readable page does: reading 200 bytes from it faults.
    const CanPacket source = Packet(0, 0x100, 0, 200, 0x10);
    GuardedBytes page(&source, sizeof source);
    StartLog();
    ASSERT_EQ(CAN_SendMsg(0, 1, reinterpret_cast<const CanPacket*>(page.Get())), CAN_Success);
    EXPECT_EQ(WritesTo(board().PortDevice(1)),
              ImageThenRequest({0x08, 0x20, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
    ASSERT_EQ(Recorder().Frames().size(), 1U);
    EXPECT_EQ(Recorder().Frames()[0].frame.dlc, 8);
}

TEST_F(SendTest, NoAcknowledgementGives17AfterExactly5000StatusReads) {
    // Port 1 alone at its bit rate: port 2 is still in reset mode and there is no peer.
    ASSERT_EQ(Configure(1), CAN_Success);
    const uint64_t before = machine().Stats(&board().PortDevice(1)).reads[reg::SR];
    EXPECT_EQ(CAN_SendWithoutStruct(0, 1, 0, 0x123, 0, 8, Data), CAN_TxNotComplete);
    EXPECT_EQ(machine().Stats(&board().PortDevice(1)).reads[reg::SR] - before, 5000U);
    EXPECT_GT(bus().AckErrors(), 0U);
    std::lock_guard lock(machine().Lock());
    EXPECT_TRUE(board().Controller(1).TransmissionPending()) << "nothing withdraws the request";
}

TEST_F(SendTest, PortNotInitialisedIsInitialisedOnTheWay) {
    ASSERT_EQ(Configure(1), CAN_Success);
    Recorder();
    // A reset leaves the bus timing in the controller but the port uninitialised.
    ASSERT_EQ(CAN_Reset(0, 1), CAN_Success);
    ASSERT_EQ(e().portReady[1], 0);
    StartLog();
    ASSERT_EQ(CAN_SendWithoutStruct(0, 1, 0, 0x321, 0, 1, Data), CAN_Success);
    EXPECT_EQ(e().portReady[1], 1);
    const std::vector<Write> writes = WritesTo(board().PortDevice(1));
    ASSERT_GE(writes.size(), 5U);
    EXPECT_EQ(writes.front(), (Write{reg::PORTRST, 1})) << "the initialisation comes first";
    const std::vector<Write> tail(writes.end() - 5, writes.end());
    EXPECT_EQ(tail, ImageThenRequest(With({0x01, 0x64, 0x20}, 1)));
    ASSERT_EQ(Recorder().Frames().size(), 1U);
    EXPECT_EQ(Recorder().Frames()[0].frame.id, 0x321U);
}

TEST_F(SendTest, FailedInitialisationOnTheWayGives7AndWritesNoFrame) {
    {
        std::lock_guard lock(machine().Lock());
        board().Controller(2).StickRegister(reg::CDR, 0x00);  // PeliCAN mode never confirmed
    }
    StartLog();
    EXPECT_EQ(CAN_SendWithoutStruct(0, 2, 0, 0x123, 0, 8, Data), CAN_PortInitFailed);
    EXPECT_EQ(e().portReady[2], 0);
    for (const Write& write : WritesTo(board().PortDevice(2))) {
        EXPECT_NE(write.offset, reg::CMR) << "no request";
        EXPECT_FALSE(write.offset >= reg::FRAME_BUFFER && write.offset <= reg::FRAME_BUFFER_END)
            << "frame buffer written at " << write.offset;
    }
}

}  // namespace
}  // namespace vorntest
