// Start-up, PCI discovery and the board information exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/case_name.h"
#include "tests/fixture.h"

namespace vorntest {
namespace {

// gtest prints cases through PrintTo found by argument-dependent lookup.
using vorntest::PrintTo;  // NOLINT(misc-unused-using-decls)

using sim::Process;

constexpr char NoBoardMessage[] = "Scan PCI Device error (No any CAN card be searched)\n";
constexpr uint32_t Sentinel = 0xDEADBEEF;

class StartupTest : public MachineTest {};

TEST_F(StartupTest, NoBoardPrintsTheOneMessageAndExitsWithZero) {
    ASSERT_EQ(StartLibrary(), Process::State::Exited);
    EXPECT_EQ(library().ExitCode(), 0U);
    EXPECT_EQ(machine().Console(), NoBoardMessage);
    EXPECT_EQ(CAN_TotalBoard(), 0);
}

TEST_F(StartupTest, BoardsFoundParkTheMainThreadAndTheExportsAnswer) {
    AddBoard(0, 3, 0);
    ASSERT_EQ(StartLibrary(), Process::State::Suspended);
    EXPECT_EQ(machine().Console(), "");
    EXPECT_EQ(CAN_TotalBoard(), 1);
    uint8_t ports = 0;
    EXPECT_EQ(CAN_GetCardPortNum(0, &ports), CAN_Success);
    EXPECT_EQ(ports, 2);
    EXPECT_EQ(CAN_GetDllVersion(), 0x0102);
    const uint64_t freq = CAN_GetSystemFreq();
    EXPECT_EQ(freq >> 32, 0U);
    EXPECT_EQ(freq & 0xFFFFFFFF, 10'000'000U);
}

TEST_F(StartupTest, ResumedMainThreadEndsTheProcessWithZero) {
    AddBoard(0, 3, 0);
    ASSERT_EQ(StartLibrary(), Process::State::Suspended);
    library().Resume();
    EXPECT_EQ(library().WaitExit(), 0U);
}

// ---- Match rule ------------------------------------------------------------------------

struct MatchCase {
    const char* name;
    uint16_t vendorId;
    uint16_t deviceId;
    uint16_t subVendorId;
    uint16_t subSystemId;
    bool matches;
    uint16_t portCount;
};

class MatchRuleTest : public MachineTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(MatchRuleTest, RecordsOnlyMatchingFunctions) {
    const MatchCase& c = GetParam();
    sim::BoardLayout layout;
    layout.vendorId = c.vendorId;
    layout.deviceId = c.deviceId;
    layout.subVendorId = c.subVendorId;
    layout.subSystemId = c.subSystemId;
    layout.interruptLine = 9;
    AddBoard(0, 6, 0, layout);

    if (!c.matches) {
        ASSERT_EQ(StartLibrary(), Process::State::Exited);
        EXPECT_EQ(machine().Console(), NoBoardMessage);
        EXPECT_EQ(CAN_TotalBoard(), 0);
        return;
    }
    ASSERT_EQ(StartLibrary(), Process::State::Suspended);
    ASSERT_EQ(CAN_TotalBoard(), 1);
    const vorncan::BoardEntry& e = entry(0);
    EXPECT_EQ(e.vendorId, 0x10B5);
    EXPECT_EQ(e.deviceId, c.deviceId);
    EXPECT_EQ(e.subVendorId, 0x2129);
    EXPECT_EQ(e.subSystemId, c.subSystemId) << "all 16 bits of the subsystem ID are kept";
    EXPECT_EQ(e.portCount, c.portCount);
    EXPECT_EQ(e.reservedId, 0);
    EXPECT_EQ(e.irqLine, 9);
    EXPECT_EQ(e.busNumber, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, MatchRuleTest,
    ::testing::Values(MatchCase{"OnePort9050", 0x10B5, 0x9050, 0x2129, 0xC100, true, 1},
                      MatchCase{"TwoPort9050", 0x10B5, 0x9050, 0x2129, 0xC200, true, 2},
                      MatchCase{"FourPort9030", 0x10B5, 0x9030, 0x2129, 0xC400, true, 4},
                      MatchCase{"Bits4To7Ignored", 0x10B5, 0x9050, 0x2129, 0xC2F0, true, 2},
                      MatchCase{"Bits4To7IgnoredOnePort", 0x10B5, 0x9030, 0x2129, 0xC150, true, 1},
                      MatchCase{"ThreePortsDoNotMatch", 0x10B5, 0x9050, 0x2129, 0xC300, false, 0},
                      MatchCase{"LowNibbleCounts", 0x10B5, 0x9050, 0x2129, 0xC201, false, 0},
                      MatchCase{"HighNibbleCounts", 0x10B5, 0x9050, 0x2129, 0xD200, false, 0},
                      MatchCase{"NoPorts", 0x10B5, 0x9050, 0x2129, 0xC000, false, 0},
                      MatchCase{"WrongVendor", 0x10B6, 0x9050, 0x2129, 0xC200, false, 0},
                      MatchCase{"WrongDevice", 0x10B5, 0x9054, 0x2129, 0xC200, false, 0},
                      MatchCase{"DeviceSwappedBytes", 0x10B5, 0x5090, 0x2129, 0xC200, false, 0},
                      MatchCase{"WrongSubVendor", 0x10B5, 0x9050, 0x2128, 0xC200, false, 0},
                      MatchCase{"SubVendorAsVendor", 0x10B5, 0x9050, 0x10B5, 0xC200, false, 0}),
    CaseName{});

// ---- Window recording ------------------------------------------------------------------

struct WindowCase {
    const char* name;
    std::array<uint32_t, 6> bars;
    std::array<uint32_t, 5> busAddr;  // expected regionBusAddr
    std::array<uint32_t, 5> length;   // expected regionLength
    uint32_t ioConfigAddr;
    uint32_t ioConfigLength;
};

class WindowRecordTest : public MachineTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowRecordTest, RecordsWindowsInBarOrder) {
    const WindowCase& c = GetParam();
    sim::BoardLayout layout;
    layout.subSystemId = 0xC400;
    layout.bars = c.bars;
    AddBoard(0, 1, 0, layout);
    ASSERT_EQ(StartLibrary(), Process::State::Suspended);
    const vorncan::BoardEntry& e = entry(0);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(e.regionBusAddr[i], c.busAddr[i]) << "window " << i;
        EXPECT_EQ(e.regionLength[i], c.length[i]) << "window " << i;
        EXPECT_EQ(e.regionBase[i], nullptr) << "nothing is mapped by the scan";
    }
    EXPECT_EQ(e.ioConfigAddr, c.ioConfigAddr);
    EXPECT_EQ(e.ioConfigLength, c.ioConfigLength);
}

constexpr uint32_t Win0 = 0xF100'0000, IoCfg = 0xE001, Win1 = 0xF100'1000, Win2 = 0xF100'2000,
                   Win3 = 0xF100'3000, Win4 = 0xF100'4000;

INSTANTIATE_TEST_SUITE_P(
    Discovery, WindowRecordTest,
    ::testing::Values(
        WindowCase{"AllSixBars",
                   {Win0, IoCfg, Win1, Win2, Win3, Win4},
                   {Win0, Win1, Win2, Win3, Win4},
                   {128, 512, 128, 128, 128},
                   IoCfg,
                   128},
        WindowCase{"ZeroBar0MovesAllDown",
                   {0, IoCfg, Win1, Win2, Win3, Win4},
                   {Win1, Win2, Win3, Win4, 0},
                   {128, 512, 128, 128, 0},
                   IoCfg,
                   128},
        WindowCase{"ZeroBar3MovesTheRestDown",
                   {Win0, IoCfg, Win1, 0, Win3, Win4},
                   {Win0, Win1, Win3, Win4, 0},
                   {128, 512, 128, 128, 0},
                   IoCfg,
                   128},
        WindowCase{"ZeroBar1IsNoIoConfig",
                   {Win0, 0, Win1, Win2, 0, 0},
                   {Win0, Win1, Win2, 0, 0},
                   {128, 512, 128, 0, 0},
                   0,
                   0},
        WindowCase{"Bar1NeverAWindow", {0, IoCfg, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, IoCfg, 128},
        WindowCase{"FlagBitsKept",
                   {Win0 | 0x8, IoCfg, Win1 | 0x8, 0, 0, 0},
                   {Win0 | 0x8, Win1 | 0x8, 0, 0, 0},
                   {128, 512, 0, 0, 0},
                   IoCfg,
                   128}),
    CaseName{});

// ---- Scan order and stop rules ---------------------------------------------------------

struct Slot {
    uint32_t bus;
    uint32_t device;
    uint32_t function;
    uint8_t irqLine;  // tells the boards apart
    uint16_t vendorId = 0x10B5;
};

struct ScanCase {
    const char* name;
    std::vector<Slot> slots;  // plugged in this order
    uint32_t busCount;
    std::optional<uint32_t> failingBus;
    std::vector<uint8_t> recorded;  // irq lines of the recorded boards, entry 0 first
    std::vector<uint16_t> busOf;    // bus numbers of the recorded boards
    uint64_t configReads;           // every read the scan makes, the failing one included
};

class ScanTest : public MachineTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanTest, WalksBusesDevicesAndFunctionsInOrder) {
    const ScanCase& c = GetParam();
    machine().SetBusCount(c.busCount);
    for (const Slot& s : c.slots) {
        sim::BoardLayout layout;
        layout.vendorId = s.vendorId;
        layout.interruptLine = s.irqLine;
        AddBoard(s.bus, s.device, s.function, layout);
    }
    machine().Faults().configReadFailsAtBus = c.failingBus;

    const Process::State state = StartLibrary();
    EXPECT_EQ(machine().ConfigReads(), c.configReads);
    ASSERT_EQ(CAN_TotalBoard(), c.recorded.size());
    if (c.recorded.empty()) {
        EXPECT_EQ(state, Process::State::Exited);
        EXPECT_EQ(machine().Console(), NoBoardMessage);
        return;
    }
    EXPECT_EQ(state, Process::State::Suspended);
    for (size_t i = 0; i < c.recorded.size(); ++i) {
        EXPECT_EQ(entry(static_cast<uint8_t>(i)).irqLine, c.recorded[i]) << "entry " << i;
        EXPECT_EQ(entry(static_cast<uint8_t>(i)).busNumber, c.busOf[i]) << "entry " << i;
    }
}

// Read counts: an empty device costs one read (function 0 answers 0xFFFF); a device
// with functions 0..k-1 filled costs k + 1 reads (k for 8); the first bus that fails
// costs one read and ends the scan.
INSTANTIATE_TEST_SUITE_P(
    Discovery, ScanTest,
    ::testing::Values(
        ScanCase{"EmptyMachine", {}, 1, std::nullopt, {}, {}, 32 + 1},
        ScanCase{"FunctionZeroOnly", {{0, 4, 0, 40}}, 1, std::nullopt, {40}, {0}, 31 + 2 + 1},
        // Function 2 is empty: function 3 is never read, whatever the header type says.
        ScanCase{"GapAtFunctionTwo",
                 {{0, 4, 0, 40}, {0, 4, 1, 41}, {0, 4, 3, 43}},
                 1,
                 std::nullopt,
                 {40, 41},
                 {0, 0},
                 31 + 3 + 1},
        ScanCase{"OtherDeviceAtFunctionZero",
                 {{0, 4, 0, 40, 0x8086}, {0, 4, 1, 41}},
                 1,
                 std::nullopt,
                 {41},
                 {0},
                 31 + 3 + 1},
        ScanCase{"AllEightFunctions",
                 {{0, 4, 0, 40},
                  {0, 4, 1, 41},
                  {0, 4, 2, 42},
                  {0, 4, 3, 43},
                  {0, 4, 4, 44},
                  {0, 4, 5, 45},
                  {0, 4, 6, 46},
                  {0, 4, 7, 47}},
                 1,
                 std::nullopt,
                 {40, 41, 42, 43, 44, 45, 46, 47},
                 {0, 0, 0, 0, 0, 0, 0, 0},
                 31 + 8 + 1},
        ScanCase{"BusThenDeviceThenFunction",
                 {{1, 0, 0, 90}, {0, 9, 1, 31}, {0, 9, 0, 30}, {0, 2, 0, 20}},
                 2,
                 std::nullopt,
                 {20, 30, 31, 90},
                 {0, 0, 0, 1},
                 (30 + 2 + 3) + (31 + 2) + 1},
        ScanCase{"FailingBusOneKeepsBusZero", {{0, 2, 0, 20}, {2, 0, 0, 50}}, 3, 1, {20}, {0}, (31 + 2) + 1},
        ScanCase{"FailingBusZeroFindsNothing", {{0, 2, 0, 20}}, 1, 0, {}, {}, 1},
        // The ninth board has no entry; the scan still reads the rest of the buses.
        ScanCase{"NinthBoardLeftOut",
                 {{0, 0, 0, 10},
                  {0, 1, 0, 11},
                  {0, 2, 0, 12},
                  {0, 3, 0, 13},
                  {0, 4, 0, 14},
                  {0, 5, 0, 15},
                  {0, 6, 0, 16},
                  {0, 7, 0, 17},
                  {0, 8, 0, 18},
                  {1, 0, 0, 19}},
                 2,
                 std::nullopt,
                 {10, 11, 12, 13, 14, 15, 16, 17},
                 {0, 0, 0, 0, 0, 0, 0, 0},
                 (9 * 2 + 23) + (2 + 31) + 1}),
    CaseName{});

// ---- Table after start-up ----------------------------------------------------------------

// Byte-wise equality of two entries: padding included, as static storage zeroes it.
bool SameBytes(const vorncan::BoardEntry& a, const vorncan::BoardEntry& b) {
    const auto* x = reinterpret_cast<const unsigned char*>(&a);
    const auto* y = reinterpret_cast<const unsigned char*>(&b);
    return std::equal(x, x + sizeof(vorncan::BoardEntry), y);
}

TEST_F(StartupTest, EntriesWithoutBoardHoldTheStartUpValues) {
    AddBoard(0, 1, 0);
    AddBoard(0, 2, 0);
    ASSERT_EQ(StartLibrary(), Process::State::Suspended);
    ASSERT_EQ(CAN_TotalBoard(), 2);

    auto empty = std::make_unique<vorncan::BoardEntry>();
    empty->boardNo = vorncan::NoBoard;
    for (uint8_t board = 2; board < vorncan::MaxBoards; ++board) {
        EXPECT_TRUE(SameBytes(entry(board), *empty)) << "entry " << +board;
    }
    // A recorded entry holds its identity and windows and nothing else.
    for (uint8_t board = 0; board < 2; ++board) {
        auto recorded = std::make_unique<vorncan::BoardEntry>();
        std::memcpy(recorded.get(), &entry(board), sizeof(vorncan::BoardEntry));
        EXPECT_EQ(recorded->boardNo, vorncan::NoBoard);
        EXPECT_EQ(recorded->active, 0);
        recorded->boardNo = vorncan::NoBoard;
        recorded->portCount = 0;
        recorded->vendorId = recorded->deviceId = recorded->subVendorId = recorded->subSystemId = 0;
        recorded->irqLine = recorded->busNumber = 0;
        recorded->ioConfigAddr = recorded->ioConfigLength = 0;
        std::memset(recorded->regionBusAddr, 0, sizeof recorded->regionBusAddr);
        std::memset(recorded->regionLength, 0, sizeof recorded->regionLength);
        EXPECT_TRUE(SameBytes(*recorded, *empty))
            << "entry " << +board << " holds more than the scan records";
    }
}

// ---- Board information -------------------------------------------------------------------

struct BoardInf {
    uint16_t result;
    std::array<uint32_t, 6> values;
};

BoardInf GetBoardInf(uint32_t board) {
    BoardInf inf{0xFFFF, {Sentinel, Sentinel, Sentinel, Sentinel, Sentinel, Sentinel}};
    auto& v = inf.values;
    inf.result = CAN_GetBoardInf(board, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    return inf;
}

class BoardInfoTest : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        sim::BoardLayout first;
        first.deviceId = 0x9030;
        first.subSystemId = 0xC4F0;
        first.interruptLine = 0xFF;
        AddBoard(0, 3, 0, first);
        AddBoard(0, 5, 0);  // 9050, 0xC200, line 11
        ASSERT_EQ(StartLibrary(), Process::State::Suspended);
    }
};

TEST_F(BoardInfoTest, ReportsRecordedEntriesZeroExtended) {
    const std::array<uint32_t, 6> first{0x10B5, 0x9030, 0x2129, 0xC4F0, 0, 0xFF};
    const std::array<uint32_t, 6> second{0x10B5, 0x9050, 0x2129, 0xC200, 0, 11};
    EXPECT_EQ(GetBoardInf(0).result, CAN_Success);
    EXPECT_EQ(GetBoardInf(0).values, first);
    EXPECT_EQ(GetBoardInf(1).values, second);
    EXPECT_EQ(GetBoardInf(0x100).values, first) << "only the low 8 bits name the board";
    EXPECT_EQ(GetBoardInf(0x7FFF'FF01).values, second);

    // No active check: the same answers for an active board.
    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    EXPECT_EQ(GetBoardInf(0).values, first);

    uint8_t ports = 0xA5;
    EXPECT_EQ(CAN_GetCardPortNum(0, &ports), CAN_Success);
    EXPECT_EQ(ports, 4);
    EXPECT_EQ(CAN_GetCardPortNum(0x101, &ports), CAN_Success);
    EXPECT_EQ(ports, 2);
}

TEST_F(BoardInfoTest, EmptyEntriesReportZeros) {
    for (uint32_t board = 2; board < vorncan::MaxBoards; ++board) {
        const BoardInf inf = GetBoardInf(board);
        EXPECT_EQ(inf.result, CAN_Success) << "board " << board;
        EXPECT_EQ(inf.values, (std::array<uint32_t, 6>{})) << "board " << board;
        uint8_t ports = 0xA5;
        EXPECT_EQ(CAN_GetCardPortNum(board, &ports), CAN_Success);
        EXPECT_EQ(ports, 0) << "board " << board;
    }
}

TEST_F(BoardInfoTest, NumbersBeyondTheTableWriteNothing) {
    const std::array<uint32_t, 6> untouched{Sentinel, Sentinel, Sentinel, Sentinel, Sentinel, Sentinel};
    for (const uint32_t board : {8U, 9U, 127U, 255U, 0x1FFU, 0x308U}) {
        const BoardInf inf = GetBoardInf(board);
        EXPECT_EQ(inf.result, CAN_Success) << "board " << board;
        EXPECT_EQ(inf.values, untouched) << "board " << board;
        uint8_t ports = 0xA5;
        EXPECT_EQ(CAN_GetCardPortNum(board, &ports), CAN_Success);
        EXPECT_EQ(ports, 0xA5) << "board " << board;
    }
}

TEST_F(BoardInfoTest, TotalBoardKeepsTheScanCountThroughUse) {
    EXPECT_EQ(CAN_TotalBoard(), 2);
    ASSERT_EQ(CAN_ActiveBoard(1), CAN_Success);
    EXPECT_EQ(CAN_TotalBoard(), 2);
    ASSERT_EQ(CAN_CloseBoard(1), CAN_Success);
    CAN_Exit(0);
    EXPECT_EQ(CAN_TotalBoard(), 2);
}

}  // namespace
}  // namespace vorntest
