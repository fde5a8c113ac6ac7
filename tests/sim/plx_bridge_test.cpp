// The simulated PCI bridge: INTCSR, the wired-OR local interrupt input and the PCI
// interrupt line, with real controllers pulling the line.
#include <gtest/gtest.h>

#include "platform/board_regs.h"
#include "sim/chips/plx_bridge.h"
#include "sim/chips/sja1000.h"

namespace vorntest {
namespace {

using namespace vorncan::reg;
using sim::CanFrame;
using sim::PlxBridge;
using sim::Sja1000;
using sim::plx::INTCSR_SOFT_INT;

// A controller in operating mode with its receive interrupt enabled.
void ReceiveInterruptsOn(Sja1000& c) {
    c.Write8(CDR, CDR_PELICAN);
    c.Write32(AMR0, 0xFFFF'FFFF);
    c.Write8(MOD, MOD_AFM);
    c.Write8(IER, IER_RIE);
}

void Receive(Sja1000& c) {
    CanFrame f;
    f.id = 0x55;
    ASSERT_TRUE(c.InjectFrame(f));
}

class PlxBridgeTest : public ::testing::Test {
  protected:
    PlxBridgeTest() {
        bridge.WireLocalInterrupt1(&first);
        bridge.WireLocalInterrupt1(&second);
        ReceiveInterruptsOn(first);
        ReceiveInterruptsOn(second);
    }

    PlxBridge bridge;
    Sja1000 first;
    Sja1000 second;
};

TEST_F(PlxBridgeTest, StatusBitsAreReadOnlyAndFollowTheInputWhateverTheEnable) {
    bridge.Write32(INTCSR, INTCSR_LINTI1_STATUS | INTCSR_LINTI2_STATUS);
    EXPECT_EQ(bridge.Read32(INTCSR), 0U);
    Receive(first);
    EXPECT_EQ(bridge.Read32(INTCSR), INTCSR_LINTI1_STATUS) << "status shows with the enable off";
    bridge.Write32(INTCSR, INTCSR_BOARD_ON);
    EXPECT_EQ(bridge.Read32(INTCSR), INTCSR_BOARD_ON | INTCSR_LINTI1_STATUS);
    EXPECT_EQ(bridge.Read8(INTCSR), INTCSR_BOARD_ON | INTCSR_LINTI1_STATUS);
    first.Write8(CMR, CMR_RRB);
    EXPECT_EQ(bridge.Read32(INTCSR), INTCSR_BOARD_ON);
}

TEST_F(PlxBridgeTest, TheLineIsTheWiredOrOfEveryController) {
    bridge.Write32(INTCSR, INTCSR_BOARD_ON);
    ASSERT_FALSE(bridge.PciInterruptAsserted());
    Receive(first);
    EXPECT_TRUE(bridge.PciInterruptAsserted());
    Receive(second);
    first.Write8(CMR, CMR_RRB);
    EXPECT_FALSE(first.InterruptOutputActive());
    EXPECT_TRUE(bridge.PciInterruptAsserted()) << "the second controller still pulls the line";
    Receive(first);
    second.Write8(CMR, CMR_RRB);
    EXPECT_TRUE(bridge.PciInterruptAsserted()) << "and the first one again";
    first.Write8(CMR, CMR_RRB);
    EXPECT_FALSE(bridge.PciInterruptAsserted());
}

TEST_F(PlxBridgeTest, PciInterruptNeedsItsEnablesTheRightPolarityOrTheSoftwareInterrupt) {
    struct Case {
        const char* name;
        uint32_t intcsr;
        bool pending;
        bool asserted;
    };
    const Case cases[] = {
        {"enabled, pending", INTCSR_BOARD_ON, true, true},
        {"enabled, nothing pending", INTCSR_BOARD_ON, false, false},
        {"PCI enable only", INTCSR_PCI_INT_ENABLE, true, false},
        {"LINTi1 enable only", INTCSR_LINTI1_ENABLE, true, false},
        {"LINTi2 enabled instead", INTCSR_PCI_INT_ENABLE | INTCSR_LINTI2_ENABLE, true, false},
        {"active high, pending", INTCSR_BOARD_ON | INTCSR_LINTI1_POLARITY, true, false},
        {"active high, nothing pending", INTCSR_BOARD_ON | INTCSR_LINTI1_POLARITY, false, true},
        {"software interrupt", INTCSR_PCI_INT_ENABLE | INTCSR_SOFT_INT, false, true},
        {"software interrupt, PCI disabled", INTCSR_SOFT_INT, false, false},
        {"board off", INTCSR_BOARD_OFF, true, false},
    };
    for (const auto& tc : cases) {
        PlxBridge b;
        Sja1000 c;
        ReceiveInterruptsOn(c);
        b.WireLocalInterrupt1(&c);
        if (tc.pending) {
            Receive(c);
        }
        b.Write32(INTCSR, tc.intcsr);
        EXPECT_EQ(b.PciInterruptAsserted(), tc.asserted) << tc.name;
        EXPECT_EQ((b.Read32(INTCSR) & INTCSR_LINTI1_STATUS) != 0,
                  tc.pending != ((tc.intcsr & INTCSR_LINTI1_POLARITY) != 0))
            << tc.name;
    }
}

// The 9030's edge-triggered LINTi1: an edge latches, the clear bit releases it, and
// an interrupt that comes while the line is already low makes no edge of its own.
TEST_F(PlxBridgeTest, AnEdgeTriggeredInputLatchesEdgesOnlyAndLosesALateSecondInterrupt) {
    using sim::plx::INTCSR_LINTI1_CLEAR;
    using sim::plx::INTCSR_LINTI1_EDGE;
    bridge.SetEdgeTriggerable(true);
    bridge.Write32(INTCSR, INTCSR_BOARD_ON | INTCSR_LINTI1_EDGE);
    EXPECT_FALSE(bridge.PciInterruptAsserted());

    Receive(first);  // the line goes low: an edge
    EXPECT_TRUE(bridge.PciInterruptAsserted());
    first.Write8(CMR, CMR_RRB);  // the line goes high again; the latch holds
    EXPECT_TRUE(bridge.PciInterruptAsserted());
    EXPECT_EQ(bridge.Read32(INTCSR) & INTCSR_LINTI1_STATUS, INTCSR_LINTI1_STATUS);
    bridge.Write32(INTCSR, INTCSR_BOARD_ON | INTCSR_LINTI1_EDGE | INTCSR_LINTI1_CLEAR);
    EXPECT_FALSE(bridge.PciInterruptAsserted());
    EXPECT_EQ(bridge.Read32(INTCSR), INTCSR_BOARD_ON | INTCSR_LINTI1_EDGE) << "the clear bit reads 0";

    // The routine clears the latch while serving the first controller; the second
    // one's interrupt came meanwhile, with the line already low: no edge, no interrupt.
    Receive(first);
    Receive(second);
    bridge.Write32(INTCSR, INTCSR_BOARD_ON | INTCSR_LINTI1_EDGE | INTCSR_LINTI1_CLEAR);
    first.Write8(CMR, CMR_RRB);
    EXPECT_TRUE(bridge.LocalInterrupt1Active()) << "the second controller still pulls the line";
    EXPECT_FALSE(bridge.PciInterruptAsserted()) << "and nothing tells the host";

    // In level mode the same line interrupts.
    bridge.Write32(INTCSR, INTCSR_BOARD_ON);
    EXPECT_TRUE(bridge.PciInterruptAsserted());
}

TEST_F(PlxBridgeTest, TheNineThousandFiftyKeepsBitsEightToElevenAsStorage) {
    using sim::plx::INTCSR_LINTI1_CLEAR;
    using sim::plx::INTCSR_LINTI1_EDGE;
    bridge.Write32(INTCSR, INTCSR_BOARD_ON | INTCSR_LINTI1_EDGE | INTCSR_LINTI1_CLEAR);
    EXPECT_EQ(bridge.Read32(INTCSR), INTCSR_BOARD_ON | INTCSR_LINTI1_EDGE | INTCSR_LINTI1_CLEAR);
    Receive(first);
    first.Write8(CMR, CMR_RRB);
    EXPECT_FALSE(bridge.PciInterruptAsserted()) << "level mode whatever bit 8 says";
}

TEST_F(PlxBridgeTest, ByteAccessesReachTheirByteAndOtherRegistersAreStorage) {
    bridge.Write8(INTCSR + 1, 0x0F);
    bridge.Write8(INTCSR, INTCSR_BOARD_ON);
    EXPECT_EQ(bridge.Read32(INTCSR), 0x0F41U);
    constexpr uint32_t Other = 0x50;
    bridge.Write32(Other, 0xDEADBEEF);
    EXPECT_EQ(bridge.Read32(Other), 0xDEADBEEFU);
    EXPECT_EQ(bridge.Read8(Other + 3), 0xDE);
    EXPECT_EQ(bridge.Read8(sim::plx::Registers), 0xFF) << "nothing answers beyond the registers";
}

TEST_F(PlxBridgeTest, AStuckIntcsrIgnoresWritesAndMayReadAFixedValue) {
    bridge.StickIntcsr();
    bridge.Write32(INTCSR, INTCSR_BOARD_ON);
    EXPECT_EQ(bridge.Read32(INTCSR), 0U);
    Receive(first);
    EXPECT_FALSE(bridge.PciInterruptAsserted()) << "the enable never arrived";
    EXPECT_EQ(bridge.Read32(INTCSR), INTCSR_LINTI1_STATUS) << "without a fixed value the status still shows";

    bridge.UnstickIntcsr();
    bridge.Write32(INTCSR, INTCSR_BOARD_ON);
    bridge.StickIntcsr(0x41);
    bridge.Write32(INTCSR, INTCSR_BOARD_OFF);
    EXPECT_EQ(bridge.Read32(INTCSR), 0x41U);
    EXPECT_EQ(bridge.Read8(INTCSR), 0x41);
    EXPECT_TRUE(bridge.PciInterruptAsserted()) << "the disable never arrived either";
    EXPECT_EQ(bridge.Intcsr(), INTCSR_BOARD_ON | INTCSR_LINTI1_STATUS) << "the chip as it is";
}

}  // namespace
}  // namespace vorntest
