// Board activation (translating and mapping the register windows), CAN_BoardIsActive,
// CAN_Exit and the close.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/rx_ring.h"
#include "platform/board_regs.h"
#include "tests/access_trace.h"
#include "tests/case_name.h"
#include "tests/fixture.h"

namespace vorntest {
namespace {

// gtest prints cases through PrintTo found by argument-dependent lookup.
using vorntest::PrintTo;  // NOLINT(misc-unused-using-decls)

namespace reg = vorncan::reg;
using sim::Process;

uint16_t SubSystemFor(int ports) {
    return static_cast<uint16_t>(0xC000 | (ports << 8));
}

uint32_t WindowLength(uint32_t window) {
    return window == 1 ? 512 : 128;
}

class ActivationTest : public MachineTest {
  protected:
    // One board of `ports` ports on bus 1: windows are always translated on bus 0, and
    // the simulated platform refuses any other bus.
    void StartWithBoard(int ports, std::optional<std::array<uint32_t, 6>> bars = std::nullopt) {
        sim::BoardLayout layout;
        layout.subSystemId = SubSystemFor(ports);
        layout.bars = bars;
        board_ = AddBoard(1, 4, 0, layout);
        ASSERT_EQ(StartLibrary(), Process::State::Suspended);
        ASSERT_EQ(CAN_TotalBoard(), 1);
        trace_.Name(0, *board_);
        machine().SetAccessLog(true);
    }

    int Ports() const { return board_->Ports(); }

    // Live mappings, in the order they were made.
    std::vector<sim::Machine::MappingInfo> Live() {
        std::vector<sim::Machine::MappingInfo> live;
        for (const auto& m : machine().Mappings()) {
            if (m.live) {
                live.push_back(m);
            }
        }
        return live;
    }

    // The exports that reach a board's registers, all refused with 2 (or silently).
    void ExpectPortExportsRefused() {
        uint8_t status = 0xA5;
        EXPECT_EQ(CAN_Status(0, 1, &status), CAN_BoardStateWrong);
        EXPECT_EQ(status, 0xA5);
        EXPECT_EQ(CAN_Reset(0, 1), CAN_BoardStateWrong);
        EXPECT_EQ(CAN_Init(0, 1), CAN_BoardStateWrong);
        EXPECT_EQ(CAN_ConfigWithoutStruct(0, 1, 0, 0, 1, 0, 0), CAN_BoardStateWrong);
        EXPECT_EQ(CAN_ClearDataOverrun(0, 1), CAN_BoardStateWrong);
        EXPECT_EQ(CAN_EnableRxIrq(0, 1), CAN_BoardStateWrong);
        EXPECT_EQ(CAN_InstallIrq(0), CAN_BoardStateWrong);
        EXPECT_EQ(CAN_InputByte(0, 1, reg::SR), 0);
        CAN_OutputByte(0, 1, reg::OCR, 0);
        EXPECT_EQ(CAN_RxMsgCount(0, 1), 0);
        const uint8_t data[8] = {};
        EXPECT_EQ(CAN_SendWithoutStruct(0, 1, 0, 1, 0, 0, data), CAN_BoardStateWrong);
        EXPECT_EQ(CAN_ClearSoftBuffer(0, 1), CAN_BoardStateWrong);
    }

    std::shared_ptr<sim::Board> board_;
    AccessTrace trace_;
};

// ---- Activation ---------------------------------------------------------------------------

struct LayoutCase {
    const char* name;
    int ports;
    std::optional<std::array<uint32_t, 6>> bars;
};

class ActivationLayoutTest : public ActivationTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ActivationLayoutTest, MapsWindowsZeroToPortCountInOrder) {
    StartWithBoard(GetParam().ports, GetParam().bars);
    vorncan::BoardEntry& e = entry(0);
    const uint32_t ports = e.portCount;
    for (uint32_t i = 0; i < vorncan::PortSlots; ++i) {
        e.portReady[i] = 1;
        e.rxIrqEnabled[i] = 1;
        e.ringPos[i] = vorncan::PackRingPos({5, 3, 7});
        e.lastStamp[i] = 99;
        e.bitTime[i] = 1234;
    }

    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    const auto maps = machine().Mappings();
    ASSERT_EQ(maps.size(), ports + 1);
    for (uint32_t i = 0; i <= ports; ++i) {
        EXPECT_EQ(maps[i].address, e.regionBusAddr[i]) << "window " << i;
        EXPECT_EQ(maps[i].length, WindowLength(i)) << "window " << i;
        EXPECT_TRUE(maps[i].live);
        EXPECT_NE(e.regionBase[i], nullptr) << "window " << i;
        EXPECT_EQ(e.portReady[i], 0);
        EXPECT_EQ(e.rxIrqEnabled[i], 0);
        EXPECT_EQ(vorncan::UnpackRingPos(e.ringPos[i]).ringIn, 0);
        EXPECT_EQ(vorncan::UnpackRingPos(e.ringPos[i]).ringOut, 0);
        EXPECT_EQ(e.lastStamp[i], 0U);
        EXPECT_EQ(e.bitTime[i], 1234U) << "activation keeps the bit period";
    }
    for (uint32_t i = ports + 1; i < vorncan::PortSlots; ++i) {
        EXPECT_EQ(e.regionBase[i], nullptr) << "window " << i << " belongs to no port";
    }
    EXPECT_EQ(e.active, 1);
    EXPECT_EQ(e.boardNo, 0);
    EXPECT_EQ(CAN_BoardIsActive(0), 1);
    EXPECT_EQ(trace_.Lines(machine().AccessLog()), std::vector<std::string>{})
        << "activation touches no register";
}

INSTANTIATE_TEST_SUITE_P(
    Activation, ActivationLayoutTest,
    ::testing::Values(LayoutCase{"OnePort", 1, std::nullopt}, LayoutCase{"TwoPorts", 2, std::nullopt},
                      LayoutCase{"FourPorts", 4, std::nullopt},
                      // BAR3 reads 0: port 2's window is BAR4.
                      LayoutCase{
                          "ZeroBarMovesWindowsDown", 2,
                          std::array<uint32_t, 6>{0xF200'0000, 0xE201, 0xF200'1000, 0, 0xF200'2000, 0}}),
    CaseName{});

TEST_F(ActivationTest, ActivatingAnActiveBoardMapsNothing) {
    StartWithBoard(2);
    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    const auto bases = entry(0).regionBase[1];
    EXPECT_EQ(CAN_ActiveBoard(0), CAN_BoardStateWrong);
    EXPECT_EQ(CAN_ActiveBoard(0x100), CAN_BoardStateWrong);
    EXPECT_EQ(machine().Mappings().size(), 3U);
    EXPECT_EQ(entry(0).regionBase[1], bases);
    EXPECT_EQ(CAN_ActiveBoard(1), CAN_BoardOutOfRange);
}

enum class Fault { Translate, Map };

struct MapFailCase {
    const char* name;
    Fault fault;
    uint32_t window;
};

class MapFailureTest : public ActivationTest, public ::testing::WithParamInterface<MapFailCase> {};

TEST_P(MapFailureTest, StopsAtTheFailingWindowAndLeavesTheEarlierOnesMapped) {
    const auto [name, fault, failing] = GetParam();
    StartWithBoard(4);
    vorncan::BoardEntry& e = entry(0);
    const uint32_t address = e.regionBusAddr[failing];
    // Bus and translated addresses are the same on the simulated machine.
    (fault == Fault::Translate ? machine().Faults().translateFails : machine().Faults().mapFails)
        .insert(address);

    EXPECT_EQ(CAN_ActiveBoard(0), CAN_WindowMapFailed);
    const auto maps = Live();
    ASSERT_EQ(maps.size(), failing);
    for (uint32_t i = 0; i < failing; ++i) {
        EXPECT_EQ(maps[i].address, e.regionBusAddr[i]);
        EXPECT_NE(e.regionBase[i], nullptr);
    }
    for (uint32_t i = failing; i < vorncan::PortSlots; ++i) {
        EXPECT_EQ(e.regionBase[i], nullptr) << "window " << i;
    }
    EXPECT_EQ(e.active, 0);
    EXPECT_EQ(e.boardNo, vorncan::NoBoard);
    EXPECT_EQ(CAN_BoardIsActive(0), 0);
    ExpectPortExportsRefused();

    // A later activation starts again at window 0 and maps every window anew.
    machine().Faults() = {};
    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    const auto again = Live();
    ASSERT_EQ(again.size(), failing + 5);
    for (uint32_t i = 0; i <= 4; ++i) {
        EXPECT_EQ(again[failing + i].address, e.regionBusAddr[i]);
    }
    uint8_t status = 0;
    EXPECT_EQ(CAN_Status(0, 4, &status), CAN_Success);
    EXPECT_EQ(machine().BusFaults(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Activation, MapFailureTest,
                         ::testing::Values(MapFailCase{"TranslateFailsAtWindow0", Fault::Translate, 0},
                                           MapFailCase{"TranslateFailsAtWindow1", Fault::Translate, 1},
                                           MapFailCase{"TranslateFailsAtWindow3", Fault::Translate, 3},
                                           MapFailCase{"MapFailsAtWindow0", Fault::Map, 0},
                                           MapFailCase{"MapFailsAtWindow1", Fault::Map, 1},
                                           MapFailCase{"MapFailsAtWindow2", Fault::Map, 2},
                                           MapFailCase{"MapFailsAtWindow4", Fault::Map, 4}),
                         CaseName{});

// A window in I/O space cannot be reached through the register accessors, which
// address every window as memory: it is refused like a window that fails to map.
TEST_F(ActivationTest, WindowInIoSpaceIsRefused) {
    constexpr uint32_t PciIoSpace = 1;
    StartWithBoard(2, std::array<uint32_t, 6>{0xF300'0000, 0xE301, 0xE400 | PciIoSpace, 0xF300'2000, 0, 0});
    EXPECT_EQ(CAN_ActiveBoard(0), CAN_WindowMapFailed);
    const auto maps = Live();
    ASSERT_EQ(maps.size(), 1U) << "window 0 only";
    EXPECT_EQ(maps[0].address, 0xF300'0000U);
    EXPECT_EQ(entry(0).regionBase[1], nullptr) << "no I/O port number stored as a window base";
    EXPECT_EQ(entry(0).active, 0);
    ExpectPortExportsRefused();
    EXPECT_EQ(machine().BusFaults(), 0U);
}

TEST_F(ActivationTest, BoardIsActiveFollowsTheBoardsLife) {
    StartWithBoard(1);
    EXPECT_EQ(CAN_BoardIsActive(0), 0);
    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    EXPECT_EQ(CAN_BoardIsActive(0), 1);
    EXPECT_EQ(CAN_BoardIsActive(0x100), 1);
    ASSERT_EQ(CAN_CloseBoard(0), CAN_Success);
    EXPECT_EQ(CAN_BoardIsActive(0), 0);
    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    CAN_Exit(0);
    EXPECT_EQ(CAN_BoardIsActive(0), 0);
    for (const uint32_t board : {1U, 7U, 8U, 255U, 0x101U}) {
        EXPECT_EQ(CAN_BoardIsActive(board), 3) << "board " << board;
    }
}

TEST_F(ActivationTest, ExitClearsTheFlagAloneAndReactivationMapsAnew) {
    StartWithBoard(2);
    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    uint8_t* const oldBase = entry(0).regionBase[2];
    machine().ClearAccessLog();

    CAN_Exit(0);
    EXPECT_EQ(entry(0).active, 0);
    EXPECT_EQ(entry(0).boardNo, 0) << "boardNo keeps the board number";
    EXPECT_EQ(Live().size(), 3U) << "the windows stay mapped";
    ExpectPortExportsRefused();
    EXPECT_EQ(CAN_CloseBoard(0), CAN_Success);
    EXPECT_EQ(Live().size(), 3U) << "a close after CAN_Exit unmaps nothing";
    EXPECT_EQ(trace_.Lines(machine().AccessLog()), std::vector<std::string>{});

    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    EXPECT_EQ(Live().size(), 6U) << "every window mapped again; the earlier mappings are not released";
    EXPECT_NE(entry(0).regionBase[2], oldBase);
    uint8_t status = 0;
    EXPECT_EQ(CAN_Status(0, 2, &status), CAN_Success);
    EXPECT_EQ(machine().BusFaults(), 0U);
}

TEST_F(ActivationTest, ExitBeyondTheTableTouchesNoBoard) {
    StartWithBoard(1);
    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    for (const uint32_t board : {8U, 9U, 255U, 0x108U, 0xFFFF'FFFFU}) {
        CAN_Exit(board);
        EXPECT_EQ(CAN_BoardIsActive(0), 1) << "board " << board;
    }
    CAN_Exit(0x100);
    EXPECT_EQ(CAN_BoardIsActive(0), 0) << "0x100 names board 0";
}

TEST_F(ActivationTest, ReactivationAfterCloseNeedsInitialisationAgain) {
    StartWithBoard(1);
    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    ASSERT_EQ(CAN_Init(0, 1), CAN_Success);
    ASSERT_EQ(CAN_CloseBoard(0), CAN_Success);
    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    EXPECT_EQ(entry(0).portReady[1], 0);

    machine().ClearAccessLog();
    ASSERT_EQ(CAN_ConfigWithoutStruct(0, 1, 0, 0xFFFFFFFF, 8, 0, 0), CAN_Success);
    const auto lines = trace_.Lines(machine().AccessLog());
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[0], AccessTrace::W8("b0.p1", reg::PORTRST, 0x01)) << "the port is initialised first";
    EXPECT_EQ(lines[1], AccessTrace::W8("b0.p1", reg::CDR, reg::CDR_PELICAN));
    EXPECT_EQ(entry(0).portReady[1], 1);
}

// ---- Close --------------------------------------------------------------------------------

class CloseTest : public ActivationTest, public ::testing::WithParamInterface<int> {};

TEST_P(CloseTest, DetachesResetsAllPortsAndUnmapsEveryWindow) {
    StartWithBoard(GetParam());
    vorncan::BoardEntry& e = entry(0);
    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    for (int port = 1; port <= Ports(); ++port) {
        ASSERT_EQ(CAN_ConfigWithoutStruct(0, static_cast<uint32_t>(port), 0, 0xFFFFFFFF, 8, 0, 0),
                  CAN_Success);
        ASSERT_EQ(CAN_EnableRxIrq(0, static_cast<uint32_t>(port)), CAN_Success);
    }
    ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
    ASSERT_EQ(machine().LiveAttachments(), 1U);
    std::array<uint8_t*, vorncan::PortSlots> bases{};
    std::copy(std::begin(e.regionBase), std::end(e.regionBase), bases.begin());
    machine().ClearAccessLog();

    ASSERT_EQ(CAN_CloseBoard(0), CAN_Success);
    EXPECT_EQ(machine().LiveAttachments(), 0U) << "the routine is detached";
    EXPECT_EQ(e.irqInstalled, 0);

    // The port reset is the close's last register access: once, after the detach, and
    // before the windows go.
    const auto lines = trace_.Lines(machine().AccessLog());
    const std::string reset = AccessTrace::W8("b0.p1", reg::PORTRST, reg::PORTRST_ALL);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), reset);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), reset), 1);

    EXPECT_TRUE(Live().empty()) << "every window unmapped";
    EXPECT_EQ(e.active, 0);
    EXPECT_EQ(e.boardNo, vorncan::NoBoard);
    for (int i = 0; i <= Ports(); ++i) {
        EXPECT_EQ(e.portReady[i], 0) << "port " << i;
        EXPECT_EQ(e.regionBase[i], bases[static_cast<size_t>(i)]) << "the old bases stay in place";
    }
    for (int port = 1; port <= Ports(); ++port) {
        EXPECT_EQ(e.rxIrqEnabled[port], 1) << "the close leaves the receive interrupt flag";
        EXPECT_EQ(e.bitTime[port], 100U) << "the close leaves the bit period";
    }
    EXPECT_EQ(CAN_BoardIsActive(0), 0);
    ExpectPortExportsRefused();
    EXPECT_EQ(machine().BusFaults(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Close, CloseTest, ::testing::Values(1, 2, 4),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::to_string(param.param) + "Ports";
                         });

TEST_F(ActivationTest, CloseGoesOnWhenTheDetachIsRefused) {
    StartWithBoard(2);
    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
    machine().Faults().releaseRefused = true;
    EXPECT_EQ(CAN_CloseBoard(0), CAN_Success);
    EXPECT_TRUE(Live().empty());
    EXPECT_EQ(entry(0).active, 0);
    EXPECT_EQ(entry(0).boardNo, vorncan::NoBoard);
    EXPECT_EQ(machine().BusFaults(), 0U);
}

// Two clients of one board: one activates, initialises and leaves it again and again
// (CAN_Exit keeps the windows mapped, so a new activation maps them anew), while the
// other asks whether it is active and uses a port. Every answer is one the board could
// give at some moment, nothing reaches a window that is not mapped, and under the
// thread sanitizer no access of the two is a data race.
TEST_F(ActivationTest, TwoClientsActivatingAndUsingOneBoardDoNotRace) {
    StartWithBoard(2);
    machine().SetAccessLog(false);
    std::atomic<bool> done{false};
    std::thread activating([&] {
        for (int round = 0; round < 200; ++round) {
            const uint16_t activated = CAN_ActiveBoard(0);
            EXPECT_TRUE(activated == CAN_Success || activated == CAN_BoardStateWrong) << activated;
            const uint16_t init = CAN_Init(0, 1);
            EXPECT_TRUE(init == CAN_Success || init == CAN_BoardStateWrong || init == CAN_PortInitFailed)
                << init;
            CAN_Exit(0);
        }
        done = true;
    });
    while (!done) {
        const uint16_t active = CAN_BoardIsActive(0);
        EXPECT_LE(active, 1) << "CAN_BoardIsActive answers 0 or 1";
        uint8_t status = 0;
        const uint16_t code = CAN_Status(0, 1, &status);
        EXPECT_TRUE(code == CAN_Success || code == CAN_BoardStateWrong) << code;
        // Initialises the port on the way when it is not ready; the count itself is
        // whatever the controller shows, a reset by the other client included.
        static_cast<void>(CAN_RxMsgCount(0, 1));
    }
    activating.join();
    EXPECT_EQ(machine().BusFaults(), 0U);
}

class UnmapFailureTest : public ActivationTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UnmapFailureTest, FailedUnmapStopsTheCloseAndASecondCloseFinishes) {
    const uint32_t failing = GetParam();
    StartWithBoard(4);
    vorncan::BoardEntry& e = entry(0);
    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    for (uint32_t port = 1; port <= 4; ++port) {
        ASSERT_EQ(CAN_Init(0, port), CAN_Success);
    }
    machine().Faults().unmapFails.insert(e.regionBusAddr[failing]);

    EXPECT_EQ(CAN_CloseBoard(0), CAN_WindowMapFailed);
    const auto maps = machine().Mappings();
    ASSERT_EQ(maps.size(), 5U);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(maps[i].live, i >= failing) << "windows are unmapped in order, up to the failing one";
        EXPECT_EQ(e.portReady[i], i < failing ? 0 : (i == 0 ? 0 : 1)) << "port " << i;
    }
    EXPECT_EQ(e.active, 1);
    EXPECT_EQ(e.boardNo, 0);
    EXPECT_EQ(CAN_BoardIsActive(0), 1);
    EXPECT_EQ(CAN_ActiveBoard(0), CAN_BoardStateWrong);

    machine().ClearAccessLog();
    if (failing == 0) {
        // Nothing was unmapped: the board stays active and every port reachable, but the
        // port reset has already put each controller back into reset mode (its status
        // as after power-up), although portReady still says 1: a port is on the bus
        // again only after CAN_Init and its configuration.
        for (uint32_t port = 1; port <= 4; ++port) {
            uint8_t status = 0;
            EXPECT_EQ(CAN_Status(0, port, &status), CAN_Success) << "port " << port;
            EXPECT_EQ(status, 0x0C) << "port " << port;
        }
        // A controller in reset mode shows its last transmission complete: the send
        // answers 0 and nothing goes out.
        const CanPacket packet{};
        EXPECT_EQ(CAN_SendMsg(0, 1, &packet), CAN_Success);
        EXPECT_EQ(board_->Controller(1).FramesSent(), 0U);
        for (uint32_t port = 1; port <= 4; ++port) {
            EXPECT_EQ(CAN_Init(0, port), CAN_Success) << "port " << port;
        }
        EXPECT_EQ(CAN_InstallIrq(0), CAN_Success);
        EXPECT_NE(trace_.Lines(machine().AccessLog()), std::vector<std::string>{});
    } else {
        // Some windows are gone: nothing may reach the board any more.
        ExpectPortExportsRefused();
        EXPECT_EQ(trace_.Lines(machine().AccessLog()), std::vector<std::string>{});
    }
    EXPECT_EQ(machine().BusFaults(), 0U);

    // A second close finishes the job, skipping the windows already unmapped; the ports
    // are reset again only while window 1 is still there.
    machine().Faults() = {};
    EXPECT_EQ(CAN_CloseBoard(0), CAN_Success);
    EXPECT_EQ(machine().BusFaults(), 0U);
    EXPECT_TRUE(Live().empty());
    const auto lines = trace_.Lines(machine().AccessLog());
    const std::string reset = AccessTrace::W8("b0.p1", reg::PORTRST, reg::PORTRST_ALL);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), reset), failing <= 1 ? 1 : 0);
    EXPECT_EQ(e.active, 0);
    EXPECT_EQ(e.boardNo, vorncan::NoBoard);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(e.portReady[i], 0);
    }

    ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    uint8_t status = 0;
    EXPECT_EQ(CAN_Status(0, 4, &status), CAN_Success);
    EXPECT_EQ(machine().BusFaults(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Close, UnmapFailureTest, ::testing::Values(0U, 1U, 2U, 4U),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                             return "UnmapFailsAtWindow" + std::to_string(param.param);
                         });

}  // namespace
}  // namespace vorntest
