// Port status and raw register access: CAN_Status, CAN_InputByte, CAN_OutputByte and
// CAN_ClearDataOverrun.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/case_name.h"
#include "tests/port_bench.h"

namespace vorntest {
namespace {

// gtest prints cases through PrintTo found by argument-dependent lookup.
using vorntest::PrintTo;  // NOLINT(misc-unused-using-decls)

namespace reg = vorncan::reg;
using T = AccessTrace;

class RegisterAccessTest : public PortBench {};

// ---- Offsets ------------------------------------------------------------------------------

struct OffsetCase {
    const char* name;
    uint32_t offset;  // the argument
    bool reachable;
    uint32_t named;  // the offset it names, when reachable
};

class OffsetTest : public PortBench,
                   public ::testing::WithParamInterface<std::tuple<OffsetCase, uint32_t>> {};

// Port 1's window is 512 bytes, so offsets from 128 up, the port reset register
// among them, would lie inside it: only the offset rule keeps them out.
TEST_P(OffsetTest, OnlyTheLow16BitsCountAndOnly0To127Answer) {
    const auto& [c, port] = GetParam();
    if (c.reachable) {
        chip(port).StickRegister(c.named, 0x5A);
    }
    EXPECT_EQ(CAN_InputByte(0, port, c.offset), c.reachable ? 0x5A : 0);
    EXPECT_EQ(Lines(), c.reachable ? std::vector<std::string>{T::R8(Window(port), c.named)}
                                   : std::vector<std::string>{});
    chip(port).UnstickAll();

    ClearLog();
    CAN_OutputByte(0, port, c.offset, 0x1A5);
    EXPECT_EQ(Lines(), c.reachable ? std::vector<std::string>{T::W8(Window(port), c.named, 0xA5)}
                                   : std::vector<std::string>{});
    EXPECT_EQ(machine().BusFaults(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    RegisterAccess, OffsetTest,
    ::testing::Combine(
        ::testing::Values(OffsetCase{"Offset127", 127, true, 127}, OffsetCase{"Offset128", 128, false, 0},
                          OffsetCase{"Offset0x10005Is5", 0x10005, true, 5},
                          OffsetCase{"OffsetHighBitsIgnored", 0xFFFF'007F, true, 127},
                          OffsetCase{"Offset0x10080Is128", 0x10080, false, 0},
                          OffsetCase{"PortResetRegister", reg::PORTRST, false, 0},
                          OffsetCase{"PortResetRegisterHighBits", 0x3'0000 | reg::PORTRST, false, 0},
                          OffsetCase{"Offset0xFFFF", 0xFFFF, false, 0}),
        ::testing::Values(1U, 2U)),
    [](const ::testing::TestParamInfo<std::tuple<OffsetCase, uint32_t>>& param) {
        return std::string(std::get<0>(param.param).name) + "_Port" +
               std::to_string(std::get<1>(param.param));
    });

TEST_F(RegisterAccessTest, PortResetRegisterCannotBeReached) {
    for (uint32_t port = 1; port <= 4; ++port) {
        ASSERT_EQ(CAN_Init(0, port), CAN_Success);
    }
    ClearLog();
    CAN_OutputByte(0, 1, reg::PORTRST, reg::PORTRST_ALL);
    CAN_OutputByte(0, 1, 0x1'0000 | reg::PORTRST, reg::PORTRST_ALL);
    EXPECT_EQ(Lines(), std::vector<std::string>{});
    for (uint32_t port = 1; port <= 4; ++port) {
        EXPECT_FALSE(chip(port).InResetMode()) << "port " << port;
    }
}

TEST_F(RegisterAccessTest, RawWritesReachTheControllerUnchecked) {
    ASSERT_EQ(CAN_Init(0, 2), CAN_Success);
    CAN_OutputByte(0, 2, reg::MOD, reg::MOD_AFM | reg::MOD_RM);
    EXPECT_TRUE(chip(2).InResetMode());
    EXPECT_EQ(entry(0).portReady[2], 1) << "raw access leaves the library's flags alone";
    EXPECT_EQ(CAN_InputByte(0, 2, reg::MOD), reg::MOD_AFM | reg::MOD_RM);
}

// ---- CAN_Status -----------------------------------------------------------------------------

TEST_F(RegisterAccessTest, StatusReadsSrOnceWithoutInitialising) {
    uint8_t status = 0;
    ASSERT_EQ(CAN_Status(0, 3, &status), CAN_Success);
    EXPECT_EQ(status, chip(3).Peek(reg::SR));
    EXPECT_EQ(Lines(), std::vector<std::string>{T::R8(Window(3), reg::SR)});
    EXPECT_EQ(entry(0).portReady[3], 0);

    chip(3).StickRegister(reg::SR, 0x5A);
    ASSERT_EQ(CAN_Status(0, 3, &status), CAN_Success);
    EXPECT_EQ(status, 0x5A);
}

TEST_F(RegisterAccessTest, StatusWithABadArgumentLeavesTheByteUntouched) {
    struct Bad {
        uint32_t board;
        uint32_t port;
        uint16_t code;
    };
    CAN_Exit(0);
    for (const Bad& bad : {Bad{1, 1, CAN_BoardOutOfRange}, Bad{0, 1, CAN_BoardStateWrong}}) {
        uint8_t status = 0xA5;
        EXPECT_EQ(CAN_Status(bad.board, bad.port, &status), bad.code);
        EXPECT_EQ(status, 0xA5);
    }
    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    for (const uint32_t port : {0U, 5U, 0x100U}) {
        uint8_t status = 0xA5;
        EXPECT_EQ(CAN_Status(0, port, &status), CAN_PortOutOfRange);
        EXPECT_EQ(status, 0xA5);
    }
    EXPECT_EQ(Lines(), std::vector<std::string>{});
}

// ---- CAN_ClearDataOverrun ---------------------------------------------------------------------

class OverrunTest : public PortBench {
  protected:
    static constexpr uint32_t Port = 2;

    void SetUp() override {
        PortBench::SetUp();
        ASSERT_EQ(CAN_ConfigWithoutStruct(0, Port, 0, 0xFFFFFFFF, 8, 0, 0), CAN_Success);
    }

    // Fills the 64-byte receive FIFO with 11-byte frames until one is dropped.
    void Overrun() {
        sim::CanFrame frame;
        frame.id = 0x123;
        frame.dlc = 8;
        while (chip(Port).InjectFrame(frame)) {
        }
        ASSERT_NE(chip(Port).Peek(reg::SR) & reg::SR_DOS, 0);
    }
};

TEST_F(OverrunTest, WritesNothingWithoutAnOverrun) {
    ClearLog();
    EXPECT_EQ(CAN_ClearDataOverrun(0, Port), CAN_Success);
    EXPECT_EQ(Lines(), std::vector<std::string>{T::R8(Window(Port), reg::SR)});
}

TEST_F(OverrunTest, ClearsAnOverrunWithOneCommand) {
    Overrun();
    const size_t frames = chip(Port).FifoFrames().size();
    ClearLog();
    EXPECT_EQ(CAN_ClearDataOverrun(0, Port), CAN_Success);
    EXPECT_EQ(Lines(), (std::vector<std::string>{T::R8(Window(Port), reg::SR),
                                                 T::W8(Window(Port), reg::CMR, reg::CMR_CDO),
                                                 T::R8(Window(Port), reg::SR)}));
    EXPECT_EQ(chip(Port).Peek(reg::SR) & reg::SR_DOS, 0);
    EXPECT_EQ(chip(Port).FifoFrames().size(), frames) << "the frames received stay";
}

TEST_F(OverrunTest, GivesUpAfter5000CommandsWhenTheOverrunStays) {
    chip(Port).StickRegister(reg::SR, reg::SR_DOS);
    ClearLog();
    EXPECT_EQ(CAN_ClearDataOverrun(0, Port), CAN_OverrunNotCleared);
    EXPECT_EQ(Stats(Port).writes[reg::CMR], 5000U);
    EXPECT_EQ(Stats(Port).TotalWrites(), 5000U);
    EXPECT_EQ(Stats(Port).reads[reg::SR], 1U + 5000U) << "the status read, then one read-back per command";
}

TEST_F(OverrunTest, ChecksComeFirst) {
    Overrun();
    ClearLog();
    EXPECT_EQ(CAN_ClearDataOverrun(0, 0), CAN_PortOutOfRange);
    EXPECT_EQ(CAN_ClearDataOverrun(1, Port), CAN_BoardOutOfRange);
    EXPECT_EQ(Lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorntest
