// The fault matrix: one row per bounded handshake of the library and per platform
// operation that can fail. Each row brings a board into a known state, injects its
// fault, makes the call and checks the result code and the state the driver leaves;
// then it pokes the board while the fault holds (no window may be touched once it is
// unmapped), lifts the fault, repeats the call and runs every export path once more,
// so the system is shown to recover without a restart.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "driver/board_table.h"
#include "driver/rx_ring.h"
#include "platform/board_regs.h"
#include "sim/bus/can_bus.h"
#include "sim/bus/can_peers.h"
#include "tests/fixture.h"
#include "tests/interrupt_pulse.h"

namespace vorntest {
namespace {

namespace reg = vorncan::reg;

constexpr uint8_t Board0 = 0;
constexpr uint8_t Port1 = 1;
constexpr uint8_t Port2 = 2;
constexpr uint32_t Baud1M = 8;
constexpr sim::Nanos BitPeriod1M = 1000;
constexpr uint32_t AcceptAll = 0xFFFFFFFF;
constexpr uint32_t SomeCode = 0x12345678;
constexpr uint16_t FramesBefore = 3;  // frames in port 1's ring when a Running row starts
constexpr uint32_t PulseLooks = 4;
constexpr uint8_t BarOfWindow[] = {0, 2, 3};  // a two-port board: bridge, port 1, port 2

// The state a row starts from.
enum class Pre {
    Unstarted,  // boards plugged in, library not started
    Recorded,   // library started, board 0 not active
    Active,     // board 0 active, ports 1 and 2 configured at 1 Mbit/s
    Installed,  // and the interrupt routine installed
    Running,    // and port 1 receiving into its ring, FramesBefore frames waiting
};

// What a row expects once its faulted call returned; unset fields are not checked.
struct After {
    std::optional<uint8_t> portReady;     // port 1
    std::optional<uint8_t> rxIrqEnabled;  // port 1
    std::optional<uint8_t> irqInstalled;
    std::optional<uint16_t> active;
    std::optional<uint16_t> boardNo;
    std::optional<uint8_t> windowsMapped;  // bit i: windowMapped[i]
    std::optional<uint16_t> ringFrames;    // port 1
    std::optional<bool> lastStampCleared;  // port 1
    std::optional<uint16_t> statusCode;    // what CAN_Status on port 1 returns now
    std::optional<uint32_t> liveAttachments;
    bool bridgeUntouched = false;  // the faulted call made no access to the bridge

    After Ready(uint8_t v) const { return With(&After::portReady, v); }
    After RxIrq(uint8_t v) const { return With(&After::rxIrqEnabled, v); }
    After Installed(uint8_t v) const { return With(&After::irqInstalled, v); }
    After Active(uint16_t v) const { return With(&After::active, v); }
    After BoardNo(uint16_t v) const { return With(&After::boardNo, v); }
    After Mapped(uint8_t mask) const { return With(&After::windowsMapped, mask); }
    After Ring(uint16_t frames) const { return With(&After::ringFrames, frames); }
    After StampCleared(bool v) const { return With(&After::lastStampCleared, v); }
    After Status(uint16_t code) const { return With(&After::statusCode, code); }
    After Attachments(uint32_t n) const { return With(&After::liveAttachments, n); }
    After BridgeUntouched() const {
        After a = *this;
        a.bridgeUntouched = true;
        return a;
    }

  private:
    template <typename T, typename V>
    After With(std::optional<T> After::*field, V value) const {
        After a = *this;
        a.*field = static_cast<T>(value);
        return a;
    }
};

class FaultMatrixTest;

struct FaultRow {
    const char* name;
    Pre pre;
    void (*inject)(FaultMatrixTest&);
    uint16_t (*call)(FaultMatrixTest&);
    uint16_t code;  // result while the fault holds
    After after;
    uint16_t recovered;  // result of the same call once the fault is lifted
};

// Failure messages name the row.
void PrintTo(const FaultRow& row, std::ostream* out) {
    *out << row.name;
}

class FaultMatrixTest : public MachineTest, public ::testing::WithParamInterface<FaultRow> {
  public:
    using MachineTest::machine;
    sim::Board& board() { return *board_; }
    sim::Sja1000& controller(int port) { return board_->Controller(port); }
    vorncan::BoardEntry& entry0() { return entry(Board0); }
    uint32_t BarAddress(int bar) { return board_->Bars()[static_cast<size_t>(bar)]; }

    // Starts (or restarts) the library process on a freshly loaded table.
    uint16_t Restart() {
        if (started_) {
            library().Terminate();
            library().WaitExit();
        }
        std::memset(&vorncan::boardTable, 0, sizeof vorncan::boardTable);
        StartLibrary();
        started_ = true;
        return CAN_TotalBoard();
    }

    // A frame arrives on a port: into the controller, then the interrupt lines are
    // looked at (the routine runs inline when they call for it).
    void Arrive(int port, uint32_t id) {
        sim::CanFrame frame;
        frame.id = id;
        frame.dlc = 2;
        frame.data = {static_cast<uint8_t>(id), 0xEE};
        controller(port).InjectFrame(frame);
        machine().PollInterrupts();
    }

  protected:
    void SetUp() override {
        MachineTest::SetUp();
        board_ = AddBoard(0, 4, 0);
        second_ = AddBoard(1, 2, 0);
        bus_ = std::make_unique<sim::CanBus>(machine(), "fault-matrix");
        board_->ConnectPort(Port1, bus_.get());
        board_->ConnectPort(Port2, bus_.get());
        ack_ = std::make_unique<sim::AckPeer>(*bus_, BitPeriod1M);
        board_->Bridge().WireLocalInterrupt1(&pulse_);
    }

    void TearDown() override {
        ack_.reset();
        board_->ConnectPort(Port1, nullptr);
        board_->ConnectPort(Port2, nullptr);
        bus_.reset();
        MachineTest::TearDown();
    }

    void Prepare(Pre pre) {
        if (pre == Pre::Unstarted) {
            return;
        }
        ASSERT_EQ(Restart(), 2);
        if (pre == Pre::Recorded) {
            return;
        }
        ASSERT_EQ(CAN_ActiveBoard(Board0), CAN_Success);
        for (const uint8_t port : {Port1, Port2}) {
            ASSERT_EQ(CAN_ConfigWithoutStruct(Board0, port, 0, AcceptAll, Baud1M, 0, 0), CAN_Success);
        }
        if (pre == Pre::Active) {
            return;
        }
        ASSERT_EQ(CAN_InstallIrq(Board0), CAN_Success);
        if (pre == Pre::Installed) {
            return;
        }
        ASSERT_EQ(CAN_EnableRxIrq(Board0, Port1), CAN_Success);
        for (uint16_t n = 0; n < FramesBefore; ++n) {
            Arrive(Port1, 0x100U + n);
        }
        ASSERT_EQ(vorncan::RingCount(entry0(), Port1), FramesBefore);
        ASSERT_NE(entry0().lastStamp[Port1], 0U);
    }

    void CheckAfter(const After& after) {
        vorncan::BoardEntry& e = entry0();
        if (after.portReady) {
            EXPECT_EQ(e.portReady[Port1], *after.portReady) << "portReady";
        }
        if (after.rxIrqEnabled) {
            EXPECT_EQ(e.rxIrqEnabled[Port1], *after.rxIrqEnabled) << "rxIrqEnabled";
        }
        if (after.irqInstalled) {
            EXPECT_EQ(e.irqInstalled, *after.irqInstalled) << "irqInstalled";
        }
        if (after.active) {
            EXPECT_EQ(e.active, *after.active) << "active";
        }
        if (after.boardNo) {
            EXPECT_EQ(e.boardNo, *after.boardNo) << "boardNo";
        }
        if (after.windowsMapped) {
            uint8_t mask = 0;
            for (uint32_t i = 0; i < vorncan::PortSlots; ++i) {
                mask = static_cast<uint8_t>(mask | (e.windowMapped[i] != 0 ? 1U << i : 0U));
            }
            EXPECT_EQ(mask, *after.windowsMapped) << "windowMapped";
        }
        if (after.ringFrames) {
            EXPECT_EQ(vorncan::RingCount(e, Port1), *after.ringFrames) << "frames in the ring";
        }
        if (after.lastStampCleared) {
            EXPECT_EQ(e.lastStamp[Port1] == 0, *after.lastStampCleared) << "lastStamp";
        }
        if (after.statusCode) {
            uint8_t status = 0;
            EXPECT_EQ(CAN_Status(Board0, Port1, &status), *after.statusCode) << "CAN_Status afterwards";
        }
        if (after.liveAttachments) {
            EXPECT_EQ(machine().LiveAttachments(), *after.liveAttachments) << "live attachments";
        }
    }

    // Every frame the routine pushed on port 1 is in the ring or was counted out of it.
    void CheckRingAccounting(uint16_t pushed) {
        vorncan::BoardEntry& e = entry0();
        EXPECT_EQ(vorncan::RingCount(e, Port1) + e.ringCleared[Port1] + e.ringDropped[Port1], pushed)
            << "ring accounting of port 1";
    }

    // The devices of board 0 that no live mapping reaches now.
    std::set<const sim::Device*> UnmappedDevices() {
        std::set<uint64_t> live;
        for (const auto& m : machine().Mappings()) {
            if (m.live) {
                live.insert(m.address);
            }
        }
        std::set<const sim::Device*> gone;
        for (int w = 0; w < 3; ++w) {
            const int bar = BarOfWindow[w];
            if (live.count(BarAddress(bar)) == 0) {
                gone.insert(board_->BarDevice(bar));
            }
        }
        return gone;
    }

    // While the fault holds: exports on both ports, arriving frames, the routine's
    // chance to run. Nothing may reach a window that is no longer mapped, through the
    // driver (the bus-fault handler fails the test) or otherwise (the access log).
    void PokeWhileFaulted() {
        const std::set<const sim::Device*> gone = UnmappedDevices();
        machine().ClearAccessLog();
        for (const uint8_t port : {Port1, Port2}) {
            uint8_t status = 0;
            CanPacket packet{};
            static_cast<void>(CAN_Status(Board0, port, &status));
            static_cast<void>(CAN_InputByte(Board0, port, reg::SR));
            static_cast<void>(CAN_RxMsgCount(Board0, port));
            static_cast<void>(CAN_ReceiveMsg(Board0, port, &packet));
            static_cast<void>(CAN_RxIrqStatus(Board0, port, &status));
            Arrive(port, 0x7F0);
        }
        uint8_t installed = 0;
        static_cast<void>(CAN_IrqStatus(Board0, &installed));
        // The routine gets its call whenever it is still attached and the bridge passes
        // the interrupt on, whatever state the board is in.
        const uint64_t callsBefore = machine().InterruptCalls();
        pulse_.Fire(PulseLooks);
        machine().PollInterrupts();
        const uint32_t on = reg::INTCSR_BOARD_ON;
        if (machine().LiveAttachments() != 0 && (board_->Bridge().Intcsr() & on) == on) {
            EXPECT_GT(machine().InterruptCalls(), callsBefore) << "the routine was not called";
        }
        // Every call has returned, by whichever way out: none may still count as inside.
        EXPECT_EQ(entry(Board0).isrBusy, 0U) << "a routine call left itself counted as running";
        for (const sim::Access& access : machine().AccessLog()) {
            EXPECT_EQ(gone.count(access.device), 0U)
                << "access at offset " << access.offset << " of a device whose window is unmapped";
        }
    }

    // After the fault is lifted, every path of a port works again from where the row
    // left the board: activation, configuration, interrupts, ring, send, clears, close.
    void CheckEverythingWorks() {
        vorncan::BoardEntry& e = entry0();
        if (CAN_BoardIsActive(Board0) != 1 || e.windowsLive == 0) {
            ASSERT_EQ(CAN_CloseBoard(Board0), CAN_Success);
            ASSERT_EQ(CAN_ActiveBoard(Board0), CAN_Success);
        }
        ASSERT_EQ(CAN_Init(Board0, Port1), CAN_Success);
        ASSERT_EQ(CAN_ConfigWithoutStruct(Board0, Port1, 0, AcceptAll, Baud1M, 0, 0), CAN_Success);
        ASSERT_EQ(CAN_ConfigWithoutStruct(Board0, Port2, 0, AcceptAll, Baud1M, 0, 0), CAN_Success);
        ASSERT_EQ(CAN_InstallIrq(Board0), CAN_Success);
        ASSERT_EQ(CAN_EnableRxIrq(Board0, Port1), CAN_Success);
        Arrive(Port1, 0x321);
        CanPacket got{};
        ASSERT_EQ(CAN_ReceiveMsg(Board0, Port1, &got), CAN_Success);
        EXPECT_EQ(got.id, 0x321U);
        EXPECT_EQ(CAN_ReceiveMsg(Board0, Port1, &got), CAN_RxEmpty);
        CanPacket out{};
        out.id = 0x55;
        out.length = 1;
        EXPECT_EQ(CAN_SendMsg(Board0, Port1, &out), CAN_Success);
        EXPECT_EQ(CAN_ClearDataOverrun(Board0, Port1), CAN_Success);
        EXPECT_EQ(CAN_ClearSoftBuffer(Board0, Port1), CAN_Success);
        EXPECT_EQ(CAN_DisableRxIrq(Board0, Port1), CAN_Success);
        EXPECT_EQ(CAN_RemoveIrq(Board0), CAN_Success);
        EXPECT_EQ(machine().LiveAttachments(), 0U);
        EXPECT_EQ(CAN_CloseBoard(Board0), CAN_Success);
        EXPECT_EQ(CAN_BoardIsActive(Board0), 0);
    }

  private:
    std::shared_ptr<sim::Board> board_;
    std::shared_ptr<sim::Board> second_;
    std::unique_ptr<sim::CanBus> bus_;
    std::unique_ptr<sim::AckPeer> ack_;
    InterruptPulse pulse_;
    bool started_ = false;
};

// ---- Calls -----------------------------------------------------------------------------

uint16_t CallInit(FaultMatrixTest&) {
    return CAN_Init(Board0, Port1);
}
uint16_t CallConfig(FaultMatrixTest&) {
    return CAN_ConfigWithoutStruct(Board0, Port1, SomeCode, ~SomeCode, Baud1M, 0, 0);
}
uint16_t CallClearOverrun(FaultMatrixTest&) {
    return CAN_ClearDataOverrun(Board0, Port1);
}
uint16_t CallClearSoftBuffer(FaultMatrixTest&) {
    return CAN_ClearSoftBuffer(Board0, Port1);
}
uint16_t CallSend(FaultMatrixTest&) {
    const uint8_t data[2] = {0xA1, 0xA2};
    return CAN_SendWithoutStruct(Board0, Port1, 0, 0x123, 0, sizeof data, data);
}
uint16_t CallInstall(FaultMatrixTest&) {
    return CAN_InstallIrq(Board0);
}
uint16_t CallRemove(FaultMatrixTest&) {
    return CAN_RemoveIrq(Board0);
}
uint16_t CallEnableRx(FaultMatrixTest&) {
    return CAN_EnableRxIrq(Board0, Port1);
}
uint16_t CallDisableRx(FaultMatrixTest&) {
    return CAN_DisableRxIrq(Board0, Port1);
}
uint16_t CallActivate(FaultMatrixTest&) {
    return CAN_ActiveBoard(Board0);
}
uint16_t CallClose(FaultMatrixTest&) {
    return CAN_CloseBoard(Board0);
}
// The scan runs once per start of the library: its row's call is a start.
uint16_t CallStart(FaultMatrixTest& t) {
    return t.Restart();
}

// ---- Faults ----------------------------------------------------------------------------

template <uint32_t Offset>
void Stick(FaultMatrixTest& t) {
    t.controller(Port1).StickRegister(Offset);
}
template <uint32_t Offset, uint8_t ReadsAs>
void StickAs(FaultMatrixTest& t) {
    t.controller(Port1).StickRegister(Offset, ReadsAs);
}
// MOD held in reset mode: entering reset succeeds, leaving it never does.
void StickInReset(FaultMatrixTest& t) {
    CAN_OutputByte(Board0, Port1, reg::MOD, reg::MOD_RM | reg::MOD_AFM);
    t.controller(Port1).StickRegister(reg::MOD);
}
void IntcsrReadsOff(FaultMatrixTest& t) {
    t.board().Bridge().StickIntcsr(reg::INTCSR_BOARD_OFF);
}
void IntcsrStaysOn(FaultMatrixTest& t) {
    t.board().Bridge().StickIntcsr(reg::INTCSR_BOARD_ON);
}
template <int Window>
void TranslateFails(FaultMatrixTest& t) {
    t.machine().Faults().translateFails.insert(t.BarAddress(BarOfWindow[Window]));
}
template <int Window>
void MapFails(FaultMatrixTest& t) {
    t.machine().Faults().mapFails.insert(t.BarAddress(BarOfWindow[Window]));
}
template <int Window>
void UnmapFails(FaultMatrixTest& t) {
    t.machine().Faults().unmapFails.insert(t.BarAddress(BarOfWindow[Window]));
}
// The enable fails and the attachment cannot be given back: the next install must use
// it again rather than attach a second time.
void IntcsrReadsOffAndReleaseRefused(FaultMatrixTest& t) {
    IntcsrReadsOff(t);
    t.machine().Faults().releaseRefused = true;
}
void AttachRefused(FaultMatrixTest& t) {
    t.machine().Faults().attachRefused = true;
}
void ReleaseRefused(FaultMatrixTest& t) {
    t.machine().Faults().releaseRefused = true;
}
void ConfigReadFailsOnBus1(FaultMatrixTest& t) {
    t.machine().Faults().configReadFailsAtBus = 1;
}

void LiftAll(FaultMatrixTest& t) {
    for (int port = 1; port <= t.board().Ports(); ++port) {
        t.controller(port).UnstickAll();
    }
    t.board().Bridge().UnstickIntcsr();
    t.machine().Faults() = sim::MachineFaults{};
}

// ---- The table ---------------------------------------------------------------------------

constexpr uint16_t Cleared = 0;
constexpr uint8_t Ready = 1;
constexpr uint8_t NotReady = 0;
constexpr uint16_t NoBoard = 255;

// A failed initialisation: the port's software state is gone, the board untouched.
const After InitFailed = After{}
                             .Ready(NotReady)
                             .RxIrq(0)
                             .Installed(1)
                             .Active(1)
                             .BoardNo(0)
                             .Ring(Cleared)
                             .StampCleared(true)
                             .Status(CAN_Success);
// A failed configuration of a ready port: the ring and stamp were cleared first, the
// flags stay.
const After ConfigFailed =
    After{}.Ready(Ready).RxIrq(1).Installed(1).Active(1).Ring(Cleared).StampCleared(true).Status(CAN_Success);
// A call that gives up without touching the port's software state.
const After PortStateKept = After{}
                                .Ready(Ready)
                                .RxIrq(1)
                                .Installed(1)
                                .Active(1)
                                .BoardNo(0)
                                .Ring(FramesBefore)
                                .StampCleared(false)
                                .Status(CAN_Success);

const FaultRow Rows[] = {
    // CAN_Init, steps a-d.
    {"InitCdr", Pre::Running, StickAs<reg::CDR, 0>, CallInit, CAN_PortInitFailed, InitFailed, CAN_Success},
    {"InitIer", Pre::Running, StickAs<reg::IER, reg::IER_RIE>, CallInit, CAN_PortInitFailed, InitFailed,
     CAN_Success},
    {"InitRbsa", Pre::Running, StickAs<reg::RBSA, 1>, CallInit, CAN_PortInitFailed, InitFailed, CAN_Success},
    {"InitMod", Pre::Running, StickAs<reg::MOD, reg::MOD_RM>, CallInit, CAN_PortInitFailed, InitFailed,
     CAN_Success},
    // Configuration, steps a-h.
    {"ConfigEnterReset", Pre::Running, Stick<reg::MOD>, CallConfig, CAN_EnterResetFailed, ConfigFailed,
     CAN_Success},
    {"ConfigAcceptCode", Pre::Running, Stick<reg::ACR0>, CallConfig, CAN_AcceptCodeFailed, ConfigFailed,
     CAN_Success},
    {"ConfigAcceptMask", Pre::Running, Stick<reg::AMR0 + 3>, CallConfig, CAN_AcceptMaskFailed, ConfigFailed,
     CAN_Success},
    {"ConfigBtr0", Pre::Running, StickAs<reg::BTR0, 0xAA>, CallConfig, CAN_BitTimingFailed, ConfigFailed,
     CAN_Success},
    {"ConfigBtr1", Pre::Running, StickAs<reg::BTR1, 0xAA>, CallConfig, CAN_BitTimingFailed, ConfigFailed,
     CAN_Success},
    {"ConfigOcr", Pre::Running, StickAs<reg::OCR, 0>, CallConfig, CAN_PortSetupFailed, ConfigFailed,
     CAN_Success},
    {"ConfigRbsa", Pre::Running, StickAs<reg::RBSA, 1>, CallConfig, CAN_PortSetupFailed, ConfigFailed,
     CAN_Success},
    {"ConfigLeaveReset", Pre::Running, StickInReset, CallConfig, CAN_PortSetupFailed, ConfigFailed,
     CAN_Success},
    // The overrun clear, alone and at the end of a ring clear.
    {"OverrunClear", Pre::Running, StickAs<reg::SR, reg::SR_DOS>, CallClearOverrun, CAN_OverrunNotCleared,
     PortStateKept, CAN_Success},
    {"SoftBufferOverrun", Pre::Running, StickAs<reg::SR, reg::SR_DOS>, CallClearSoftBuffer,
     CAN_OverrunNotCleared, After{}.Ready(Ready).RxIrq(1).Installed(1).Ring(Cleared).StampCleared(false),
     CAN_Success},
    // The send's wait for transmission complete.
    {"SendWait", Pre::Running, StickAs<reg::SR, 0>, CallSend, CAN_TxNotComplete, PortStateKept, CAN_Success},
    // Bridge enable (install) and disable (remove).
    {"InstallBridgeEnable", Pre::Active, IntcsrReadsOff, CallInstall, CAN_IrqAttachFailed,
     After{}.Installed(0).Active(1).Attachments(0), CAN_Success},
    {"InstallBridgeEnableReleaseRefused", Pre::Active, IntcsrReadsOffAndReleaseRefused, CallInstall,
     CAN_IrqAttachFailed, After{}.Installed(0).Active(1).Attachments(1), CAN_Success},
    {"RemoveBridgeDisable", Pre::Running, IntcsrStaysOn, CallRemove, CAN_IrqDetachFailed,
     After{}.RxIrq(1).Installed(1).Active(1).Ring(FramesBefore).Attachments(0), CAN_Success},
    // Receive interrupt enable and disable.
    {"RxIrqEnable", Pre::Installed, Stick<reg::IER>, CallEnableRx, CAN_RxIrqOnFailed,
     After{}.Ready(Ready).RxIrq(0).Installed(1), CAN_Success},
    {"RxIrqDisable", Pre::Running, Stick<reg::IER>, CallDisableRx, CAN_RxIrqOffFailed, PortStateKept,
     CAN_Success},
    // Platform: configuration read, translation, mapping, unmapping, attach, release.
    {"ConfigRead", Pre::Unstarted, ConfigReadFailsOnBus1, CallStart, 1, After{}.Active(0).BoardNo(NoBoard),
     2},
    {"Translate", Pre::Recorded, TranslateFails<2>, CallActivate, CAN_WindowMapFailed,
     After{}.Active(0).BoardNo(NoBoard).Mapped(0b011).Status(CAN_BoardStateWrong), CAN_Success},
    {"Map", Pre::Recorded, MapFails<1>, CallActivate, CAN_WindowMapFailed,
     After{}.Active(0).BoardNo(NoBoard).Mapped(0b001).Status(CAN_BoardStateWrong), CAN_Success},
    {"Unmap", Pre::Running, UnmapFails<1>, CallClose, CAN_WindowMapFailed,
     After{}
         .Ready(Ready)
         .Installed(0)
         .Active(1)
         .BoardNo(0)
         .Mapped(0b110)
         .Status(CAN_BoardStateWrong)
         .Attachments(0),
     CAN_Success},
    {"Attach", Pre::Active, AttachRefused, CallInstall, CAN_IrqAttachFailed,
     After{}.Installed(0).Attachments(0).BridgeUntouched(), CAN_Success},
    {"Release", Pre::Running, ReleaseRefused, CallRemove, CAN_IrqAttachFailed,
     After{}.RxIrq(1).Installed(1).Ring(FramesBefore).Attachments(1).BridgeUntouched(), CAN_Success},
    // A close goes on when the release is refused; the routine left attached must not
    // reach the unmapped windows.
    {"ReleaseDuringClose", Pre::Running, ReleaseRefused, CallClose, CAN_Success,
     After{}.Installed(1).Active(0).BoardNo(NoBoard).Mapped(0).Status(CAN_BoardStateWrong).Attachments(1),
     CAN_Success},
};

TEST_P(FaultMatrixTest, FaultIsReportedAndTheSystemRecovers) {
    const FaultRow& row = GetParam();
    Prepare(row.pre);
    if (HasFatalFailure()) {
        return;
    }
    const uint16_t pushed = row.pre == Pre::Running ? FramesBefore : 0;

    row.inject(*this);
    machine().SetAccessLog(true);
    machine().ClearAccessLog();
    EXPECT_EQ(row.call(*this), row.code) << "while the fault holds";
    if (row.after.bridgeUntouched) {
        for (const sim::Access& access : machine().AccessLog()) {
            EXPECT_NE(access.device, &board().BridgeDevice()) << "bridge access at offset " << access.offset;
        }
    }
    CheckAfter(row.after);
    if (row.pre != Pre::Unstarted) {
        CheckRingAccounting(pushed);
        PokeWhileFaulted();
    }

    LiftAll(*this);
    EXPECT_EQ(row.call(*this), row.recovered) << "once the fault is lifted";
    CheckEverythingWorks();
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrixTest, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<FaultRow>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace vorntest
