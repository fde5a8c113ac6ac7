// The interrupt routine filling the rings, and attaching it: install, remove, the
// receive interrupt enable of each port, and what each handshake does when the
// hardware does not follow.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/board_regs.h"
#include "sim/chips/plx_bridge.h"
#include "tests/transfer_bench.h"

namespace vorntest {
namespace {

namespace reg = vorncan::reg;

class InterruptTest : public BusBoardTest {
  protected:
    void SetUp() override {
        BusBoardTest::SetUp();
        ASSERT_EQ(Configure(1), CAN_Success);
        ASSERT_EQ(Configure(2), CAN_Success);
    }

    void Inject(int port, uint32_t id, bool rtr = false, uint8_t dlc = 8, bool extended = false) {
        sim::CanFrame frame;
        frame.id = id;
        frame.rtr = rtr;
        frame.dlc = dlc;
        frame.extended = extended;
        for (uint8_t i = 0; i < 8; ++i) {
            frame.data[i] = static_cast<uint8_t>(id + i);
        }
        std::lock_guard lock(machine().Lock());
        ASSERT_TRUE(board().Controller(port).InjectFrame(frame));
    }

    // The controller's receive interrupt enable, set behind the driver's back.
    static void SetRie(uint8_t port) { CAN_OutputByte(0, port, reg::IER, reg::IER_RIE); }

    void Isr() { vorncan::BoardIsr(&e().boardNo); }

    void StartLog() {
        machine().SetAccessLog(true);
        machine().ClearAccessLog();
    }

    // One access as a line: "<window> <r|w><bits> 0x<offset>[=0x<value>]".
    static std::string Line(const std::string& window, bool write, uint32_t bits, uint32_t offset,
                            uint32_t value = 0) {
        char text[48];
        if (write) {
            std::snprintf(text, sizeof text, " w%u 0x%x=0x%x", bits, offset, value);
        } else {
            std::snprintf(text, sizeof text, " r%u 0x%x", bits, offset);
        }
        return window + text;
    }

    std::vector<std::string> LogLines() {
        std::vector<std::string> lines;
        for (const sim::Access& a : machine().AccessLog()) {
            std::string window = "?";
            if (a.device == &board().BridgeDevice()) {
                window = "bridge";
            } else if (a.device == &board().PortDevice(1)) {
                window = "p1";
            } else if (a.device == &board().PortDevice(2)) {
                window = "p2";
            }
            lines.push_back(Line(window, a.write, a.width * 8U, a.offset, a.value));
        }
        return lines;
    }

    uint32_t SlotId(uint8_t port, uint16_t index) { return e().rxRing[port][index].id; }
    uint64_t WritesAt(const sim::Device& device, uint32_t offset) {
        return machine().Stats(&device).writes[offset];
    }
};

// ---- The routine, called directly ------------------------------------------------------

TEST_F(InterruptTest, OneCallTakesOneFramePerSignallingPortPortOneFirst) {
    SetRie(1);
    SetRie(2);
    Inject(1, 0x101);
    Inject(1, 0x102);
    Inject(2, 0x201);
    Inject(2, 0x202);

    StartLog();
    Isr();
    ASSERT_EQ(vorncan::RingCount(e(), 1), 1);
    ASSERT_EQ(vorncan::RingCount(e(), 2), 1);
    EXPECT_EQ(SlotId(1, 0), 0x101U);
    EXPECT_EQ(SlotId(2, 0), 0x201U);
    const std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), 4U);
    EXPECT_EQ(lines.front(), Line("bridge", true, 32, reg::INTCSR, reg::INTCSR_BOARD_OFF));
    EXPECT_EQ(lines.back(), Line("bridge", true, 32, reg::INTCSR, reg::INTCSR_BOARD_ON));
    // Port 1 is served completely before port 2, and each ends with the release.
    std::vector<std::string> order;
    for (const std::string& line : lines) {
        const std::string window = line.substr(0, line.find(' '));
        if (window != "bridge" && (order.empty() || order.back() != window)) {
            order.push_back(window);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(WritesTo(board().PortDevice(1)), (std::vector<Write>{{reg::CMR, reg::CMR_RRB}}));
    EXPECT_EQ(WritesTo(board().PortDevice(2)), (std::vector<Write>{{reg::CMR, reg::CMR_RRB}}));

    Isr();
    EXPECT_EQ(vorncan::RingCount(e(), 1), 2);
    EXPECT_EQ(vorncan::RingCount(e(), 2), 2);
    EXPECT_EQ(SlotId(1, 1), 0x102U);
    EXPECT_EQ(SlotId(2, 1), 0x202U);

    Isr();
    EXPECT_EQ(vorncan::RingCount(e(), 1), 2) << "nothing left to take";
    EXPECT_EQ(vorncan::RingCount(e(), 2), 2);
}

TEST_F(InterruptTest, CallWithNoPortSignallingWritesOnlyIntcsrAndReadsEachIr) {
    SetRie(1);
    Inject(2, 0x201);  // waits, but port 2 raises no interrupt for it
    StartLog();
    Isr();
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{Line("bridge", true, 32, reg::INTCSR, reg::INTCSR_BOARD_OFF),
                                        Line("p1", false, 8, reg::IR), Line("p2", false, 8, reg::IR),
                                        Line("bridge", true, 32, reg::INTCSR, reg::INTCSR_BOARD_ON)}));
    EXPECT_EQ(vorncan::RingCount(e(), 2), 0);
}

TEST_F(InterruptTest, RemoteFrameKeepsTheSlotsEarlierDataBytes) {
    SetRie(1);
    const uint8_t earlier[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    std::memcpy(e().rxRing[1][0].data, earlier, sizeof earlier);
    Inject(1, 0x1234567, /*rtr=*/true, /*dlc=*/3, /*extended=*/true);
    StartLog();
    Isr();
    const CanPacket& slot = e().rxRing[1][0];
    ASSERT_EQ(vorncan::RingCount(e(), 1), 1);
    EXPECT_EQ(slot.extended, 1);
    EXPECT_EQ(slot.rtr, 1);
    EXPECT_EQ(slot.length, 3);
    EXPECT_EQ(slot.id, 0x1234567U);
    EXPECT_EQ(std::memcmp(slot.data, earlier, sizeof earlier), 0);
    EXPECT_EQ(slot.timestamp, e().lastStamp[1]);
    EXPECT_EQ(ReadsOf(board().PortDevice(1)), (std::vector<uint32_t>{reg::IR, 16, 17, 18, 19, 20}))
        << "no data register is read for a remote frame";
}

// ---- The routine, attached (inline delivery) -------------------------------------------

TEST_F(InterruptTest, PortWithIerSetBehindTheDriversBackStillHasItsFramesPushed) {
    ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
    SetRie(2);
    ASSERT_EQ(e().rxIrqEnabled[2], 0);
    const CanPacket packet = Packet(0, 0x2A, 0, 2);
    ASSERT_EQ(CAN_SendMsg(0, 1, &packet), CAN_Success);
    EXPECT_GT(machine().InterruptCalls(), 0U);
    EXPECT_EQ(vorncan::RingCount(e(), 2), 1);
    EXPECT_EQ(SlotId(2, 0), 0x2AU);
    EXPECT_EQ(CAN_RxMsgCount(0, 2), 0) << "the port still polls: it counts the empty controller";
}

TEST_F(InterruptTest, RingModeDeliversFramesInOrderAsTheyArrive) {
    ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
    ASSERT_EQ(CAN_EnableRxIrq(0, 2), CAN_Success);
    for (uint32_t n = 0; n < 3; ++n) {
        const CanPacket packet = Packet(1, 0x1000 + n, 0, 4, static_cast<uint8_t>(n));
        ASSERT_EQ(CAN_SendMsg(0, 1, &packet), CAN_Success);
    }
    EXPECT_EQ(CAN_RxMsgCount(0, 2), 3);
    uint64_t last = 0;
    for (uint32_t n = 0; n < 3; ++n) {
        CanPacket got = Filled(0);
        ASSERT_EQ(CAN_ReceiveMsg(0, 2, &got), CAN_Success);
        EXPECT_EQ(got.extended, 1);
        EXPECT_EQ(got.id, 0x1000 + n);
        EXPECT_EQ(got.length, 4);
        EXPECT_EQ(got.data[0], n);
        EXPECT_GT(got.timestamp, last);
        last = got.timestamp;
    }
    CanPacket none = Filled(0);
    EXPECT_EQ(CAN_ReceiveMsg(0, 2, &none), CAN_RxEmpty);
}

// ---- Attachment --------------------------------------------------------------------------

TEST_F(InterruptTest, InstallTwiceAttachesOnce) {
    ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
    const uint64_t accesses = machine().TotalAccesses();
    EXPECT_EQ(CAN_InstallIrq(0x100), CAN_Success) << "board 0x100 is board 0";
    EXPECT_EQ(machine().LiveAttachments(), 1U);
    EXPECT_EQ(machine().TotalAccesses(), accesses);
    uint8_t installed = 0xAA;
    ASSERT_EQ(CAN_IrqStatus(0, &installed), CAN_Success);
    EXPECT_EQ(installed, 1);
    std::lock_guard lock(machine().Lock());
    EXPECT_EQ(board().Bridge().Intcsr() & ~reg::INTCSR_LINTI1_STATUS, reg::INTCSR_BOARD_ON);
}

TEST_F(InterruptTest, StatusExportsWriteExactlyOneByte) {
    ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
    ASSERT_EQ(CAN_EnableRxIrq(0, 1), CAN_Success);
    uint8_t bytes[3] = {0xAA, 0xAA, 0xAA};
    ASSERT_EQ(CAN_IrqStatus(0, &bytes[1]), CAN_Success);
    EXPECT_EQ(bytes[0], 0xAA);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytes[2], 0xAA);
    bytes[1] = 0xAA;
    ASSERT_EQ(CAN_RxIrqStatus(0, 1, &bytes[1]), CAN_Success);
    EXPECT_EQ(bytes[0], 0xAA);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytes[2], 0xAA);
}

TEST_F(InterruptTest, RemoveWithoutInstallCallsNothing) {
    machine().Faults().releaseRefused = true;  // a release asked for would fail
    const uint64_t accesses = machine().TotalAccesses();
    EXPECT_EQ(CAN_RemoveIrq(0), CAN_Success);
    EXPECT_EQ(machine().TotalAccesses(), accesses);
}

TEST_F(InterruptTest, InactiveBoardGives2AndWritesNoOutput) {
    CAN_Exit(0);
    EXPECT_EQ(CAN_InstallIrq(0), CAN_BoardStateWrong);
    EXPECT_EQ(machine().LiveAttachments(), 0U);
    EXPECT_EQ(CAN_RemoveIrq(0), CAN_BoardStateWrong);
    uint8_t out = 0xAA;
    EXPECT_EQ(CAN_IrqStatus(0, &out), CAN_BoardStateWrong);
    EXPECT_EQ(CAN_RxIrqStatus(0, 1, &out), CAN_BoardStateWrong);
    EXPECT_EQ(out, 0xAA);
    EXPECT_EQ(CAN_IrqStatus(1, &out), CAN_BoardOutOfRange);
    EXPECT_EQ(out, 0xAA);
}

TEST_F(InterruptTest, EnableOnAnAlreadySetIerLeavesRxIrqEnabledAtZero) {
    SetRie(2);
    StartLog();
    EXPECT_EQ(CAN_EnableRxIrq(0, 2), CAN_Success);
    EXPECT_EQ(e().rxIrqEnabled[2], 0) << "the port keeps polling";
    EXPECT_TRUE(WritesTo(board().PortDevice(2)).empty());
    uint8_t enabled = 0xAA;
    ASSERT_EQ(CAN_RxIrqStatus(0, 2, &enabled), CAN_Success);
    EXPECT_EQ(enabled, 1) << "the status reports the controller's bit";
}

TEST_F(InterruptTest, EnableAndDisableChangeOnlyTheReceiveBit) {
    constexpr uint8_t Others = 0x06;  // transmit and error interrupt enables
    CAN_OutputByte(0, 2, reg::IER, Others);
    ASSERT_EQ(CAN_EnableRxIrq(0, 2), CAN_Success);
    EXPECT_EQ(e().rxIrqEnabled[2], 1);
    {
        std::lock_guard lock(machine().Lock());
        EXPECT_EQ(board().Controller(2).Peek(reg::IER), Others | reg::IER_RIE);
    }
    ASSERT_EQ(CAN_DisableRxIrq(0, 2), CAN_Success);
    EXPECT_EQ(e().rxIrqEnabled[2], 0);
    std::lock_guard lock(machine().Lock());
    EXPECT_EQ(board().Controller(2).Peek(reg::IER), Others);
}

TEST_F(InterruptTest, EnableNotConfirmedGives12AfterRetryLimitWrites) {
    {
        std::lock_guard lock(machine().Lock());
        board().Controller(2).StickRegister(reg::IER);
    }
    const uint64_t before = WritesAt(board().PortDevice(2), reg::IER);
    EXPECT_EQ(CAN_EnableRxIrq(0, 2), CAN_RxIrqOnFailed);
    EXPECT_EQ(WritesAt(board().PortDevice(2), reg::IER) - before, 5000U);
    EXPECT_EQ(e().rxIrqEnabled[2], 0);
}

TEST_F(InterruptTest, DisableNotConfirmedGives13AndKeepsRxIrqEnabled) {
    ASSERT_EQ(CAN_EnableRxIrq(0, 2), CAN_Success);
    {
        std::lock_guard lock(machine().Lock());
        board().Controller(2).StickRegister(reg::IER);
    }
    EXPECT_EQ(CAN_DisableRxIrq(0, 2), CAN_RxIrqOffFailed);
    EXPECT_EQ(e().rxIrqEnabled[2], 1);
}

TEST_F(InterruptTest, BridgeEnableNotConfirmedGives14AndReleasesTheAttachment) {
    {
        std::lock_guard lock(machine().Lock());
        board().Bridge().StickIntcsr(0);
    }
    const uint64_t before = WritesAt(board().BridgeDevice(), reg::INTCSR);
    EXPECT_EQ(CAN_InstallIrq(0), CAN_IrqAttachFailed);
    EXPECT_EQ(WritesAt(board().BridgeDevice(), reg::INTCSR) - before, 5000U);
    EXPECT_EQ(e().irqInstalled, 0);
    EXPECT_EQ(machine().LiveAttachments(), 0U)
        << "no routine stays attached to a board without one installed";
    EXPECT_EQ(e().irqAttached, 0);

    {
        std::lock_guard lock(machine().Lock());
        board().Bridge().UnstickIntcsr();
    }
    EXPECT_EQ(CAN_InstallIrq(0), CAN_Success) << "a later install attaches anew";
    EXPECT_EQ(machine().LiveAttachments(), 1U);
}

TEST_F(InterruptTest, BridgeDisableNotConfirmedGives15AndTheNextRemoveReleasesNothing) {
    ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
    {
        std::lock_guard lock(machine().Lock());
        board().Bridge().StickIntcsr(reg::INTCSR_BOARD_ON);
    }
    const uint64_t cmrBefore = WritesAt(board().PortDevice(2), reg::CMR);
    EXPECT_EQ(CAN_RemoveIrq(0), CAN_IrqDetachFailed);
    EXPECT_EQ(WritesAt(board().PortDevice(2), reg::CMR) - cmrBefore, 5000U)
        << "each attempt releases every port";
    EXPECT_EQ(e().irqInstalled, 1);
    EXPECT_EQ(machine().LiveAttachments(), 0U);

    // The handle names no attachment any more: a release asked for now would fail.
    {
        std::lock_guard lock(machine().Lock());
        board().Bridge().UnstickIntcsr();
    }
    machine().Faults().releaseRefused = true;
    EXPECT_EQ(CAN_RemoveIrq(0), CAN_Success);
    EXPECT_EQ(e().irqInstalled, 0);
    std::lock_guard lock(machine().Lock());
    EXPECT_EQ(board().Bridge().Intcsr(), 0U);
}

TEST_F(InterruptTest, InstallAfterA15AttachesAnewInsteadOfReportingAStaleInstall) {
    ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
    {
        std::lock_guard lock(machine().Lock());
        board().Bridge().StickIntcsr(reg::INTCSR_BOARD_ON);
    }
    ASSERT_EQ(CAN_RemoveIrq(0), CAN_IrqDetachFailed);
    ASSERT_EQ(machine().LiveAttachments(), 0U);
    {
        std::lock_guard lock(machine().Lock());
        board().Bridge().UnstickIntcsr();
    }
    EXPECT_EQ(CAN_InstallIrq(0), CAN_Success);
    EXPECT_EQ(machine().LiveAttachments(), 1U) << "the routine is attached again";
    EXPECT_EQ(e().irqInstalled, 1);
    EXPECT_EQ(CAN_InstallIrq(0), CAN_Success);
    EXPECT_EQ(machine().LiveAttachments(), 1U) << "a second install attaches nothing more";
}

TEST_F(InterruptTest, AttachRefusedGives14WithNothingWrittenToTheBridge) {
    machine().Faults().attachRefused = true;
    const uint64_t writes = machine().Stats(&board().BridgeDevice()).TotalWrites();
    EXPECT_EQ(CAN_InstallIrq(0), CAN_IrqAttachFailed);
    EXPECT_EQ(machine().Stats(&board().BridgeDevice()).TotalWrites(), writes);
    EXPECT_EQ(e().irqInstalled, 0);
}

TEST_F(InterruptTest, ReleaseRefusedGives14AndLeavesTheRoutineInstalled) {
    ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
    machine().Faults().releaseRefused = true;
    const uint64_t writes = machine().Stats(&board().BridgeDevice()).TotalWrites();
    EXPECT_EQ(CAN_RemoveIrq(0), CAN_IrqAttachFailed);
    EXPECT_EQ(e().irqInstalled, 1);
    EXPECT_EQ(machine().LiveAttachments(), 1U);
    EXPECT_EQ(machine().Stats(&board().BridgeDevice()).TotalWrites(), writes) << "the bridge is not touched";

    machine().Faults().releaseRefused = false;
    EXPECT_EQ(CAN_RemoveIrq(0), CAN_Success);
    EXPECT_EQ(machine().LiveAttachments(), 0U);
}

TEST_F(InterruptTest, CloseWithTheReleaseRefusedUnmapsAndTheRoutineTouchesNothingAfterwards) {
    ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
    ASSERT_EQ(CAN_EnableRxIrq(0, 2), CAN_Success);
    machine().Faults().releaseRefused = true;
    EXPECT_EQ(CAN_CloseBoard(0), CAN_Success);
    EXPECT_EQ(machine().LiveMappings(), 0U);
    EXPECT_EQ(e().boardNo, vorncan::NoBoard);
    ASSERT_EQ(machine().LiveAttachments(), 1U) << "the routine is still attached";

    // The platform calls the routine still attached: it must not reach an unmapped window
    // (the bench's bus-fault handler fails the test if it does).
    const uint64_t accesses = machine().TotalAccesses();
    Isr();
    // A call that finds the windows going, its board number not yet changed.
    e().boardNo = 0;
    Isr();
    EXPECT_EQ(machine().TotalAccesses(), accesses);
    EXPECT_EQ(machine().BusFaults(), 0U);
}

}  // namespace
}  // namespace vorntest
