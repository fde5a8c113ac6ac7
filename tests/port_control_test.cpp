// Port reset, initialisation and configuration: the register sequences, the bounded
// handshakes and what each step leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/case_name.h"
#include "tests/port_bench.h"

namespace vorntest {
namespace {

// gtest prints cases through PrintTo found by argument-dependent lookup.
using vorntest::PrintTo;  // NOLINT(misc-unused-using-decls)

namespace reg = vorncan::reg;
using T = AccessTrace;

constexpr uint32_t AcceptAll = 0xFFFFFFFF;

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class PortControlTest : public PortBench {};

// ---- CAN_Reset ----------------------------------------------------------------------------

class ResetTest : public PortBench, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ResetTest, WritesThePortsBitAndTouchesNoControllerRegister) {
    const uint32_t port = GetParam();
    for (uint32_t p = 1; p <= 4; ++p) {
        ASSERT_EQ(CAN_Init(0, p), CAN_Success);
        ASSERT_EQ(CAN_EnableRxIrq(0, p), CAN_Success);
    }
    DirtyPortState(port);
    ClearLog();

    EXPECT_EQ(CAN_Reset(0, port), CAN_Success);
    EXPECT_EQ(Lines(), (std::vector<std::string>{T::W8(Window(1), reg::PORTRST, 1U << (port - 1))}));
    EXPECT_EQ(entry(0).portReady[port], 0);
    EXPECT_EQ(entry(0).rxIrqEnabled[port], 0);
    EXPECT_TRUE(PortStateCleared(port));
    for (uint32_t p = 1; p <= 4; ++p) {
        EXPECT_EQ(chip(p).InResetMode(), p == port) << "only port " << port << " is reset";
        if (p != port) {
            EXPECT_EQ(entry(0).portReady[p], 1);
            EXPECT_EQ(entry(0).rxIrqEnabled[p], 1);
        }
    }

    // The next configuration initialises the port first.
    ClearLog();
    ASSERT_EQ(CAN_ConfigWithoutStruct(0, port, 0, AcceptAll, 8, 0, 0), CAN_Success);
    EXPECT_EQ(Lines(), Concat(InitLines(port), ConfigLines(port, reg::MOD_AFM, 0, AcceptAll, 0x00, 0x14)));
}

INSTANTIATE_TEST_SUITE_P(PortControl, ResetTest, ::testing::Values(1U, 2U, 3U, 4U),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                             return "Port" + std::to_string(param.param);
                         });

// ---- CAN_Init ----------------------------------------------------------------------------

class InitTest : public PortBench, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(InitTest, ResetsSelectsPeliCanAndLeavesResetMode) {
    const uint32_t port = GetParam();
    entry(0).rxIrqEnabled[port] = 1;
    DirtyPortState(port);

    EXPECT_EQ(CAN_Init(0, port), CAN_Success);
    EXPECT_EQ(Lines(), InitLines(port));
    EXPECT_EQ(entry(0).portReady[port], 1);
    EXPECT_EQ(entry(0).rxIrqEnabled[port], 0);
    EXPECT_TRUE(PortStateCleared(port));
    EXPECT_TRUE(chip(port).PeliCanMode());
    EXPECT_FALSE(chip(port).InResetMode());
    EXPECT_EQ(chip(port).Peek(reg::MOD), reg::MOD_AFM);
    EXPECT_EQ(chip(port).Peek(reg::IER), 0);
}

INSTANTIATE_TEST_SUITE_P(PortControl, InitTest, ::testing::Values(1U, 2U, 3U, 4U),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                             return "Port" + std::to_string(param.param);
                         });

// ---- Handshakes that give up ---------------------------------------------------------------

enum class Op { Init, Config };

struct StuckCase {
    const char* name;
    Op op;
    uint32_t offset;                 // the register that will not take its value
    std::optional<uint8_t> readsAs;  // what it reads as (else what it holds)
    bool stuckInResetMode;           // stick it after putting the controller in reset mode
    uint16_t code;
    uint32_t countedAt;     // where the failing step's writes count (a 32-bit access at its first byte)
    uint64_t writes;        // made there during the call
    uint64_t writesBefore;  // to other registers of the port, by the steps before
};

class StuckRegisterTest : public PortBench, public ::testing::WithParamInterface<StuckCase> {};

// Port 2: its window holds the controller alone, so every write the call makes to the
// port's window is counted there (the port reset register is in port 1's window).
TEST_P(StuckRegisterTest, GivesUpAfterExactly5000Writes) {
    const StuckCase& c = GetParam();
    constexpr uint32_t Port = 2;
    ASSERT_EQ(CAN_Init(0, Port), CAN_Success);
    if (c.stuckInResetMode) {
        CAN_OutputByte(0, Port, reg::MOD, reg::MOD_AFM | reg::MOD_RM);
        ASSERT_TRUE(chip(Port).InResetMode());
    }
    chip(Port).StickRegister(c.offset, c.readsAs);
    entry(0).bitTime[Port] = 1234;
    ClearLog();

    const uint16_t code = c.op == Op::Init ? CAN_Init(0, Port)
                                           : CAN_ConfigWithoutStruct(0, Port, 0x04030201, AcceptAll, 1, 0, 0);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(Stats(Port).writes[c.countedAt], c.writes);
    EXPECT_EQ(Stats(Port).TotalWrites(), c.writesBefore + c.writes) << "no step after the failing one runs";
    const std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    const uint8_t width = c.countedAt == reg::ACR0 || c.countedAt == reg::AMR0 ? 4 : 1;
    EXPECT_EQ(lines.back(), T::Read(Window(Port), width, c.countedAt)) << "ends on the last read-back";

    if (c.op == Op::Init) {
        EXPECT_EQ(entry(0).portReady[Port], 0) << "a failed initialisation leaves the port not ready";
    } else {
        EXPECT_EQ(entry(0).portReady[Port], 1) << "configuration never changes portReady";
        EXPECT_EQ(entry(0).bitTime[Port], 10000U) << "the bit period is stored before the register steps";
    }
}

INSTANTIATE_TEST_SUITE_P(
    PortControl, StuckRegisterTest,
    ::testing::Values(
        StuckCase{"InitCdr", Op::Init, reg::CDR, std::nullopt, false, CAN_PortInitFailed, reg::CDR, 5000, 0},
        StuckCase{"InitIer", Op::Init, reg::IER, reg::IER_RIE, false, CAN_PortInitFailed, reg::IER, 5000, 1},
        StuckCase{"InitRbsa", Op::Init, reg::RBSA, 0x10, false, CAN_PortInitFailed, reg::RBSA, 5000, 2},
        StuckCase{"InitMod", Op::Init, reg::MOD, std::nullopt, false, CAN_PortInitFailed, reg::MOD, 5000, 3},
        StuckCase{"ConfigEnterReset", Op::Config, reg::MOD, std::nullopt, false, CAN_EnterResetFailed,
                  reg::MOD, 5000, 0},
        StuckCase{"ConfigAcr0", Op::Config, reg::ACR0, std::nullopt, false, CAN_AcceptCodeFailed, reg::ACR0,
                  5000, 1},
        StuckCase{"ConfigAcr3", Op::Config, reg::ACR0 + 3, std::nullopt, false, CAN_AcceptCodeFailed,
                  reg::ACR0, 5000, 1},
        StuckCase{"ConfigAmr1", Op::Config, reg::AMR0 + 1, std::nullopt, false, CAN_AcceptMaskFailed,
                  reg::AMR0, 5000, 2},
        StuckCase{"ConfigBtr0", Op::Config, reg::BTR0, std::nullopt, false, CAN_BitTimingFailed, reg::BTR0,
                  5000, 3},
        StuckCase{"ConfigBtr1", Op::Config, reg::BTR1, std::nullopt, false, CAN_BitTimingFailed, reg::BTR1,
                  5000, 4},
        StuckCase{"ConfigOcr", Op::Config, reg::OCR, std::nullopt, false, CAN_PortSetupFailed, reg::OCR, 5000,
                  5},
        StuckCase{"ConfigRbsa", Op::Config, reg::RBSA, 0x10, false, CAN_PortSetupFailed, reg::RBSA, 5000, 6},
        // Held in reset mode: entering it succeeds at once (one write), leaving it never does.
        StuckCase{"ConfigLeaveReset", Op::Config, reg::MOD, std::nullopt, true, CAN_PortSetupFailed, reg::MOD,
                  1 + 5000, 6}),
    CaseName{});

// ---- CAN_ConfigWithoutStruct ----------------------------------------------------------------

struct ModeCase {
    const char* name;
    std::vector<uint8_t> modWrites;  // raw MOD writes that set the controller up first
    uint8_t mod;                     // MOD as the configuration finds it
    uint8_t ends;                    // MOD as the configuration leaves it
};

class ConfigModeTest : public PortBench, public ::testing::WithParamInterface<ModeCase> {};

// MOD leaves a configuration with reset mode clear, the single filter selected and
// every other bit as the configuration found it.
TEST_P(ConfigModeTest, RunsItsStepsInOrderAndKeepsTheModeBits) {
    const ModeCase& c = GetParam();
    constexpr uint32_t Port = 3;
    ASSERT_EQ(CAN_Init(0, Port), CAN_Success);
    for (const uint8_t mod : c.modWrites) {
        CAN_OutputByte(0, Port, reg::MOD, mod);
    }
    ASSERT_EQ(chip(Port).Peek(reg::MOD), c.mod);
    DirtyPortState(Port);
    ClearLog();

    ASSERT_EQ(CAN_ConfigWithoutStruct(0, Port, 0x04030201, 0xF0E0D0C0, 0, 0x43, 0x2F), CAN_Success);
    EXPECT_EQ(Lines(), ConfigLines(Port, c.mod, 0x04030201, 0xF0E0D0C0, 0x43, 0x2F));
    EXPECT_EQ(chip(Port).Peek(reg::MOD), c.ends);
    EXPECT_TRUE(PortStateCleared(Port)) << "a ready port's ring and stamp are cleared";
    EXPECT_EQ(entry(0).portReady[Port], 1);
}

INSTANTIATE_TEST_SUITE_P(PortControl, ConfigModeTest,
                         ::testing::Values(ModeCase{"AfterInit", {}, reg::MOD_AFM, reg::MOD_AFM},
                                           ModeCase{"InResetModeDualFilter",
                                                    {reg::MOD_RM, reg::MOD_RM | reg::MOD_LOM},
                                                    reg::MOD_RM | reg::MOD_LOM,
                                                    reg::MOD_LOM | reg::MOD_AFM},
                                           ModeCase{"ListenOnlySelfTest",
                                                    {reg::MOD_RM,
                                                     reg::MOD_RM | reg::MOD_LOM | reg::MOD_STM | reg::MOD_AFM,
                                                     reg::MOD_LOM | reg::MOD_STM | reg::MOD_AFM},
                                                    reg::MOD_LOM | reg::MOD_STM | reg::MOD_AFM,
                                                    reg::MOD_LOM | reg::MOD_STM | reg::MOD_AFM}),
                         CaseName{});

TEST_F(PortControlTest, ConfigOfAPortNotReadyInitialisesItFirst) {
    ASSERT_EQ(CAN_ConfigWithoutStruct(0, 4, 0x11, 0x22, 5, 0, 0), CAN_Success);
    EXPECT_EQ(Lines(), Concat(InitLines(4), ConfigLines(4, reg::MOD_AFM, 0x11, 0x22, 0x01, 0x1C)));
    EXPECT_EQ(entry(0).portReady[4], 1);
    EXPECT_FALSE(chip(4).InResetMode());
}

struct TimingCase {
    const char* name;
    uint32_t baudIndex;
    uint32_t btr0;
    uint32_t btr1;
    uint8_t writesBtr0;
    uint8_t writesBtr1;
    uint32_t bitTime;
};

class BitTimingTest : public PortBench, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(BitTimingTest, WritesTheRowsRegistersAndStoresItsBitTime) {
    const TimingCase& c = GetParam();
    constexpr uint32_t Port = 2;
    ASSERT_EQ(CAN_Init(0, Port), CAN_Success);
    ClearLog();
    ASSERT_EQ(CAN_ConfigWithoutStruct(0, Port, 0, AcceptAll, c.baudIndex, c.btr0, c.btr1), CAN_Success);
    EXPECT_EQ(Lines(), ConfigLines(Port, reg::MOD_AFM, 0, AcceptAll, c.writesBtr0, c.writesBtr1));
    EXPECT_EQ(chip(Port).Peek(reg::BTR0), c.writesBtr0);
    EXPECT_EQ(chip(Port).Peek(reg::BTR1), c.writesBtr1);
    EXPECT_EQ(entry(0).bitTime[Port], c.bitTime);
}

INSTANTIATE_TEST_SUITE_P(
    PortControl, BitTimingTest,
    ::testing::Values(
        TimingCase{"Row1_10k", 1, 0, 0, 0x31, 0x1C, 10000}, TimingCase{"Row2_20k", 2, 0, 0, 0x18, 0x1C, 5000},
        TimingCase{"Row3_50k", 3, 0, 0, 0x09, 0x1C, 2000}, TimingCase{"Row4_125k", 4, 0, 0, 0x03, 0x1C, 800},
        TimingCase{"Row5_250k", 5, 0, 0, 0x01, 0x1C, 400}, TimingCase{"Row6_500k", 6, 0, 0, 0x00, 0x1C, 200},
        TimingCase{"Row7_800k", 7, 0, 0, 0x00, 0x16, 125}, TimingCase{"Row8_1M", 8, 0, 0, 0x00, 0x14, 100},
        TimingCase{"RowIgnoresRawValues", 3, 0xFF, 0xFF, 0x09, 0x1C, 2000},
        TimingCase{"Index0x108IsRow8", 0x108, 0, 0, 0x00, 0x14, 100},
        TimingCase{"RawShortest", 0, 0x00, 0x00, 0x00, 0x00, 37},
        TimingCase{"RawLongest", 0, 0xFF, 0xFF, 0xFF, 0xFF, 20000},
        // Jump width and sampling do not change the bit period.
        TimingCase{"RawJumpWidthAndSampling", 0, 0xC0, 0x80, 0xC0, 0x80, 37},
        TimingCase{"RawMidRange", 0, 0x43, 0x2F, 0x43, 0x2F, 1000},
        TimingCase{"RawLow8Bits", 0x100, 0x1FF, 0x2FF, 0xFF, 0xFF, 20000}),
    CaseName{});

TEST_F(PortControlTest, BaudIndexAboveEightIsRefusedAfterTheRingClear) {
    constexpr uint32_t Port = 1;
    ASSERT_EQ(CAN_Init(0, Port), CAN_Success);
    for (const uint32_t index : {9U, 0x109U, 255U}) {
        SCOPED_TRACE(index);
        DirtyPortState(Port);
        entry(0).bitTime[Port] = 1234;
        ClearLog();
        EXPECT_EQ(CAN_ConfigWithoutStruct(0, Port, 0, AcceptAll, index, 0, 0), CAN_BitTimingFailed);
        EXPECT_EQ(Lines(), std::vector<std::string>{}) << "no register access";
        EXPECT_TRUE(PortStateCleared(Port));
        EXPECT_EQ(entry(0).bitTime[Port], 1234U);
        EXPECT_EQ(entry(0).portReady[Port], 1);
    }
}

TEST_F(PortControlTest, BaudIndexAboveEightOnAPortNotReadyInitialisesItFirst) {
    EXPECT_EQ(CAN_ConfigWithoutStruct(0, 3, 0, AcceptAll, 9, 0, 0), CAN_BitTimingFailed);
    EXPECT_EQ(Lines(), InitLines(3)) << "the initialisation and nothing more";
    EXPECT_EQ(entry(0).portReady[3], 1);
    EXPECT_EQ(entry(0).bitTime[3], 0U);
}

TEST_F(PortControlTest, AcceptanceCodeAndMaskLandLittleEndian) {
    constexpr uint32_t Port = 2;
    ASSERT_EQ(CAN_ConfigWithoutStruct(0, Port, 0x04030201, 0xFFFFFFFF, 8, 0, 0), CAN_Success);
    // In operating mode offsets 16..23 show the receive buffer: look in reset mode.
    CAN_OutputByte(0, Port, reg::MOD, reg::MOD_AFM | reg::MOD_RM);
    ASSERT_TRUE(chip(Port).InResetMode());
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chip(Port).Peek(reg::ACR0 + i), i + 1) << "ACR" << i;
        EXPECT_EQ(chip(Port).Peek(reg::AMR0 + i), 0xFF) << "AMR" << i;
        EXPECT_EQ(CAN_InputByte(0, Port, reg::ACR0 + i), i + 1) << "ACR" << i;
    }
}

TEST_F(PortControlTest, ConfigOfAReadyPortKeepsTheReceiveInterruptEnabled) {
    constexpr uint32_t Port = 4;
    ASSERT_EQ(CAN_Init(0, Port), CAN_Success);
    ASSERT_EQ(CAN_EnableRxIrq(0, Port), CAN_Success);
    ASSERT_EQ(chip(Port).Peek(reg::IER), reg::IER_RIE);
    ClearLog();
    ASSERT_EQ(CAN_ConfigWithoutStruct(0, Port, 0, AcceptAll, 6, 0, 0), CAN_Success);
    EXPECT_EQ(entry(0).rxIrqEnabled[Port], 1);
    EXPECT_EQ(Stats(Port).writes[reg::IER], 0U);
    EXPECT_EQ(chip(Port).Peek(reg::IER), reg::IER_RIE);
}

// ---- CAN_Config ---------------------------------------------------------------------------

struct RecordCase {
    const char* name;
    uint32_t code;
    uint32_t mask;
    uint8_t baudIndex;
    uint8_t btr0;
    uint8_t btr1;
    bool ocrStuck;  // both ports' OCR will not take its value
};

class ConfigRecordTest : public PortBench, public ::testing::WithParamInterface<RecordCase> {};

// CAN_Config on port 2 and CAN_ConfigWithoutStruct on port 3 with the same values give
// the same result, the same accesses and the same registers.
TEST_P(ConfigRecordTest, MatchesConfigWithoutStruct) {
    const RecordCase& c = GetParam();
    ASSERT_EQ(CAN_Init(0, 2), CAN_Success);
    ASSERT_EQ(CAN_Init(0, 3), CAN_Success);
    if (c.ocrStuck) {
        chip(2).StickRegister(reg::OCR);
        chip(3).StickRegister(reg::OCR);
    }

    // The record at an odd address, its reserved byte set: it is read byte by byte.
    unsigned char storage[sizeof(CanPortConfig) + 1];
    const CanPortConfig record{c.code, c.mask, c.baudIndex, c.btr0, c.btr1, 0xEE};
    std::memcpy(storage + 1, &record, sizeof record);
    ClearLog();
    const uint16_t viaRecord = CAN_Config(0, 2, reinterpret_cast<const CanPortConfig*>(storage + 1));
    const std::vector<std::string> recordLines = Lines();
    ClearLog();
    const uint16_t direct = CAN_ConfigWithoutStruct(0, 3, c.code, c.mask, c.baudIndex, c.btr0, c.btr1);
    std::vector<std::string> directLines = Lines();

    EXPECT_EQ(viaRecord, direct);
    for (std::string& line : directLines) {
        line.replace(0, Window(3).size(), Window(2));
    }
    EXPECT_EQ(recordLines, directLines);
    for (const uint32_t offset : {reg::MOD, reg::BTR0, reg::BTR1, reg::OCR, reg::IER}) {
        EXPECT_EQ(chip(2).Peek(offset), chip(3).Peek(offset)) << "offset " << offset;
    }
    EXPECT_EQ(entry(0).bitTime[2], entry(0).bitTime[3]);
}

INSTANTIATE_TEST_SUITE_P(
    PortControl, ConfigRecordTest,
    ::testing::Values(RecordCase{"Row3AnyRawValues", 0x0A0B0C0D, 0x11223344, 3, 0x77, 0x66, false},
                      RecordCase{"RawTiming", 0x80706050, 0xFFFFFFFF, 0, 0x43, 0x2F, false},
                      RecordCase{"BaudIndex9", 1, 2, 9, 0, 0, false},
                      RecordCase{"SetupFails", 0x01020304, 0, 8, 0, 0, true}),
    CaseName{});

}  // namespace
}  // namespace vorntest
