// Start-up, PCI discovery and the board information exports.
#include <gtest/gtest.h>

#include "tests/fixture.h"

namespace vorntest {
namespace {

using sim::Process;

class StartupTest : public MachineTest {};

TEST_F(StartupTest, NoBoardPrintsTheOneMessageAndExitsWithZero) {
    ASSERT_EQ(StartLibrary(), Process::State::Exited);
    EXPECT_EQ(library().ExitCode(), 0U);
    EXPECT_EQ(machine().Console(), "Scan PCI Device error (No any CAN card be searched)\n");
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

}  // namespace
}  // namespace vorntest
