// Three controllers on one segment, brought up the way open SJA1000 drivers do it
// (reset mode, PeliCAN, filter open, output control, 1 Mbit/s timing, counters
// cleared, every interrupt enabled, an interrupt loop over IR), taken through the
// chip's error paths; the register answers and interrupts are those the data sheet
// gives.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "platform/board_regs.h"
#include "sim/bus/can_bus.h"
#include "sim/bus/can_peers.h"
#include "sim/chips/sja1000.h"
#include "sim/io/candump.h"
#include "sim/machine/machine.h"

namespace vorntest {
namespace {

using namespace vorncan::reg;
using namespace sim::sja;
using sim::BusEvent;
using sim::Nanos;
using sim::Sja1000;

constexpr Nanos Bit = 1000;  // 1 Mbit/s
constexpr uint8_t AllInterrupts = 0xFF;
constexpr uint8_t Btr1OneMbit = 0x14;

// Standard 0x123 with AA 55 (65 bits; see the wire test for its stream), and two
// frames of higher priority.
const std::initializer_list<uint8_t> Image123 = {0x02, 0x24, 0x60, 0xAA, 0x55};
const std::initializer_list<uint8_t> Image080 = {0x01, 0x10, 0x00, 0x11};
const std::initializer_list<uint8_t> Image100 = {0x01, 0x20, 0x00, 0x22};
constexpr uint32_t Frame123Bits = 65;

// The segment and its three controllers, also for tests that build several benches.
class ErrorPathsBench {
  public:
    ErrorPathsBench() {
        bus.AddObserver([this](const BusEvent& e) { events.push_back(e); });
    }
    ~ErrorPathsBench() {
        for (Sja1000* ctl : {&a, &b, &c}) {
            ctl->ConnectTo(nullptr);
        }
    }

    void BringUp(Sja1000& ctl, uint8_t mod = 0) {
        ctl.Write8(MOD, MOD_RM);
        ctl.Write8(CDR, CDR_PELICAN);
        ctl.Write32(ACR0, 0);
        ctl.Write32(AMR0, 0xFFFF'FFFF);
        ctl.Write8(OCR, OCR_NORMAL_PUSH_PULL);
        ctl.Write8(BTR0, 0x00);
        ctl.Write8(BTR1, Btr1OneMbit);
        ctl.Write8(TXERR, 0);
        ctl.Write8(RXERR, 0);
        ctl.Write8(IER, AllInterrupts);
        ctl.Read8(IR);
        ctl.ConnectTo(&bus);
        ctl.Write8(MOD, static_cast<uint8_t>(MOD_AFM | mod));
    }

    static void Load(Sja1000& ctl, std::initializer_list<uint8_t> image) {
        uint32_t at = FRAME_BUFFER;
        for (const uint8_t byte : image) {
            ctl.Write8(at++, byte);
        }
    }

    void Run(Nanos ns) { machine.Advance(ns); }
    // Controllers just brought up wait for 11 recessive bits before they take part.
    void Settle() { Run(11 * Bit); }

    std::vector<BusEvent::Kind> Kinds() const {
        std::vector<BusEvent::Kind> kinds;
        for (const BusEvent& e : events) {
            if (!e.pulled && e.kind != BusEvent::Kind::StateChange) {
                kinds.push_back(e.kind);
            }
        }
        return kinds;
    }

    sim::Machine machine;
    sim::CanBus bus{machine, "b0"};
    Sja1000 a;
    Sja1000 b;
    Sja1000 c;
    std::vector<BusEvent> events;
};

class ErrorPaths : public ::testing::Test, public ErrorPathsBench {
  protected:
    using ErrorPathsBench::Run;
};

// ---- Bus-off and recovery --------------------------------------------------------

TEST_F(ErrorPaths, BusOffPutsTheControllerIntoResetModeAndRecoveryTakes128TimesElevenBits) {
    BringUp(a);
    BringUp(b);
    Settle();
    const Nanos t0 = machine.Now();
    Load(a, Image123);
    bus.HoldDominant(t0 + 20 * Bit, 600 * Bit);  // from AA's first (recessive) bit on
    a.Write8(CMR, CMR_TR);
    Run(1000 * Bit);

    // A bit error, then eight for every eight dominant bits after its flag: past 255
    // the controller is bus-off and in reset mode, TXERR 127 and RXERR 0.
    EXPECT_EQ(a.Read8(SR) & (SR_BS | SR_ES | SR_TBS | SR_TCS), SR_BS | SR_ES | SR_TBS);
    EXPECT_EQ(a.Read8(MOD) & MOD_RM, MOD_RM);
    EXPECT_EQ(a.Read8(TXERR), 127);
    EXPECT_EQ(a.Read8(RXERR), 0);
    EXPECT_EQ(a.Read8(IR), IR_EI | IR_EPI | IR_BEI) << "warning, passive, bus-off; one bus error captured";
    EXPECT_EQ(a.Read8(ECC), ECC_CODE_BIT | 0x0A) << "bit error, transmitting, in the data field";
    // The receiver counts too: a stuff error, then the dominant bits after its flag.
    EXPECT_EQ(b.Read8(RXERR), 255);
    EXPECT_EQ(b.Read8(SR) & (SR_ES | SR_BS), SR_ES) << "a receiver never goes bus-off";
    EXPECT_EQ(b.Read8(IR), IR_EI | IR_EPI | IR_BEI);
    EXPECT_EQ(b.Read8(ECC), ECC_CODE_STUFF | ECC_DIR_RX | 0x0A);

    // Still bus-off in reset mode; leaving it starts the recovery, counted in TXERR.
    Run(5000 * Bit);
    EXPECT_EQ(a.Read8(TXERR), 127);
    a.Write8(MOD, MOD_AFM);
    Run(64 * 11 * Bit);
    EXPECT_EQ(a.Read8(TXERR), 63);
    EXPECT_EQ(a.Read8(SR) & SR_BS, SR_BS);
    // Reset mode again: recovery stops where it got to.
    a.Write8(MOD, MOD_RM | MOD_AFM);
    Run(1000 * Bit);
    EXPECT_EQ(a.Read8(TXERR), 63);
    a.Write8(MOD, MOD_AFM);
    Run(64 * 11 * Bit);
    EXPECT_EQ(a.Read8(SR) & (SR_BS | SR_ES), 0) << "bus-on, error status clear";
    EXPECT_EQ(a.Read8(TXERR), 0);
    EXPECT_EQ(a.Read8(RXERR), 0);
    EXPECT_EQ(a.Read8(IR), IR_EI);
    EXPECT_EQ(a.Read8(MOD) & MOD_RM, 0);

    // Bus-on, it sends again; the transmission request was lost with reset mode.
    Load(a, Image100);
    a.Write8(CMR, CMR_TR);
    Run(100 * Bit);
    EXPECT_EQ(a.Read8(SR) & SR_TCS, SR_TCS);
    EXPECT_EQ(b.FifoFrames().size(), 1U);
}

// What an interrupt-driven driver core reads at each interrupt: IR first, then SR
// and the counters, then ECC for a bus error; it keeps the error state it derives,
// warning, then passive, then bus-off, each as its interrupt comes.
struct Serviced {
    Nanos at;
    uint8_t ir;
    uint8_t sr;
    uint8_t tec;
    uint8_t rec;
    uint8_t mod;
};

enum class DriverState { Active, Warning, Passive, BusOff };

class InterruptDriver {
  public:
    explicit InterruptDriver(Sja1000& ctl) : ctl_(ctl) {}

    // Steps the machine one bit at a time and services the controller whenever its
    // interrupt output is active, as the interrupt line would make the driver do.
    void RunFor(sim::Machine& machine, Nanos ns) {
        for (Nanos t = 0; t < ns; t += Bit) {
            machine.Advance(Bit);
            while (ctl_.InterruptOutputActive()) {
                Service(machine.Now());
            }
        }
    }

    std::vector<Serviced> log;
    std::vector<std::pair<DriverState, Serviced>> transitions;
    DriverState state = DriverState::Active;

  private:
    void Service(Nanos now) {
        Serviced s{
            now, ctl_.Read8(IR), ctl_.Read8(SR), ctl_.Read8(TXERR), ctl_.Read8(RXERR), ctl_.Read8(MOD)};
        if ((s.ir & IR_BEI) != 0) {
            ctl_.Read8(ECC);  // re-arms the capture
        }
        if ((s.ir & IR_EI) != 0) {
            if ((s.sr & SR_BS) != 0) {
                Enter(DriverState::BusOff, s);
            } else if ((s.sr & SR_ES) != 0) {
                Enter(DriverState::Warning, s);
            } else {
                Enter(DriverState::Active, s);
            }
        }
        if ((s.ir & IR_EPI) != 0 && state != DriverState::BusOff) {
            Enter(s.tec >= 128 || s.rec >= 128 ? DriverState::Passive : DriverState::Warning, s);
        }
        if ((s.ir & IR_RI) != 0) {
            ctl_.Write8(CMR, CMR_RRB);
        }
        log.push_back(s);
    }

    void Enter(DriverState next, const Serviced& s) {
        if (next != state) {
            state = next;
            transitions.emplace_back(next, s);
        }
    }

    Sja1000& ctl_;
};

TEST_F(ErrorPaths, ABusHeldDominantRaisesWarningPassiveAndBusOffEachAtItsBit) {
    // 0x123 with AA 55 starts at 0; bit 20 is AA's first, recessive. Held dominant
    // from there, the transmitter sees a bit error at 20 (TXERR 8 at the end of bit
    // 20), sends its flag in 21..26 and then counts 8 for every 8 dominant bits: at
    // bits 34, 42, ... TXERR is 8 + 8n at bit 26 + 8n. So 96 (warning) at bit 114,
    // 128 (passive) at 146, and past 255 (bus-off) at 274. Each shows at the end of
    // its bit.
    BringUp(a);
    BringUp(b);
    Settle();
    const Nanos t0 = machine.Now();
    Load(a, Image123);
    bus.HoldDominant(t0 + 20 * Bit, 600 * Bit);
    a.Write8(CMR, CMR_TR);
    InterruptDriver driver(a);
    driver.RunFor(machine, 700 * Bit);

    ASSERT_EQ(driver.transitions.size(), 3U);
    const auto& [warning, atWarning] = driver.transitions[0];
    EXPECT_EQ(warning, DriverState::Warning);
    EXPECT_EQ(atWarning.at, t0 + 115 * Bit);
    EXPECT_EQ(atWarning.tec, 96);
    EXPECT_EQ(atWarning.ir & (IR_EI | IR_EPI), IR_EI);
    EXPECT_EQ(atWarning.sr & (SR_ES | SR_BS | SR_TS), SR_ES | SR_TS) << "still transmitting its error frame";

    const auto& [passive, atPassive] = driver.transitions[1];
    EXPECT_EQ(passive, DriverState::Passive);
    EXPECT_EQ(atPassive.at, t0 + 147 * Bit);
    EXPECT_EQ(atPassive.tec, 128);
    EXPECT_EQ(atPassive.ir & (IR_EI | IR_EPI), IR_EPI);
    EXPECT_EQ(atPassive.sr & SR_BS, 0);

    const auto& [busOff, atBusOff] = driver.transitions[2];
    EXPECT_EQ(busOff, DriverState::BusOff);
    EXPECT_EQ(atBusOff.at, t0 + 275 * Bit);
    EXPECT_EQ(atBusOff.ir & (IR_EI | IR_EPI), IR_EI) << "no EPI for bus-off";
    EXPECT_EQ(atBusOff.sr & (SR_BS | SR_ES), SR_BS | SR_ES);
    EXPECT_EQ(atBusOff.mod & MOD_RM, MOD_RM);
    EXPECT_EQ(atBusOff.tec, 127);
    EXPECT_EQ(atBusOff.rec, 0);

    // Every bus error on the way showed the counter silicon has at its bit.
    for (const Serviced& s : driver.log) {
        if ((s.ir & IR_BEI) == 0 || s.at > atPassive.at) {
            continue;
        }
        SCOPED_TRACE(s.at);
        const auto bit = static_cast<uint32_t>((s.at - t0) / Bit) - 1;
        EXPECT_EQ(s.tec, bit == 20 ? 8U : 8U + 8U * ((bit - 26U) / 8U));
    }
}

// A hold that starts while the frame is already on the wire plays out as the same hold
// set before the frame started: the same errors, counters and captured codes, then
// the frame sent again once the bus is free, and the bus moves on.
TEST(HoldMidFrame, PlaysOutAsTheSameHoldSetBeforeTheFrame) {
    struct Case {
        const char* where;
        uint32_t from;  // bits from the start of frame
        uint32_t bits;
    };
    const Case cases[] = {
        {"arbitration field, short", 5, 10},
        {"data field, short", 25, 10},
        {"data field, past the frame", 25, 200},
        {"CRC sequence", 45, 30},
        {"ACK slot", 56, 40},
        {"end of frame", 60, 20},
        {"last bit of end of frame", 64, 10},
    };
    struct Seen {
        uint8_t txerr, rxerrB, eccA, eccB, srA, srB, irA, irB;
    };
    const auto run = [](const Case& c, bool midFrame) {
        ErrorPathsBench t;
        t.BringUp(t.a);
        t.BringUp(t.b);
        t.Settle();
        const Nanos t0 = t.machine.Now();
        t.Load(t.a, Image123);
        if (!midFrame) {
            t.bus.HoldDominant(t0 + c.from * Bit, c.bits * Bit);
        }
        t.a.Write8(CMR, CMR_TR);
        if (midFrame) {
            t.Run(c.from * Bit);
            t.bus.HoldDominant(t.machine.Now(), c.bits * Bit);
        }
        t.Run((c.bits + 400) * Bit);
        return Seen{t.a.Read8(TXERR), t.b.Read8(RXERR), t.a.Read8(ECC), t.b.Read8(ECC),
                    t.a.Read8(SR),    t.b.Read8(SR),    t.a.Read8(IR),  t.b.Read8(IR)};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const Seen before = run(c, false);
        const Seen mid = run(c, true);
        EXPECT_EQ(mid.txerr, before.txerr);
        EXPECT_EQ(mid.rxerrB, before.rxerrB);
        EXPECT_EQ(mid.eccA, before.eccA);
        EXPECT_EQ(mid.eccB, before.eccB);
        EXPECT_EQ(mid.srA, before.srA);
        EXPECT_EQ(mid.srB, before.srB);
        EXPECT_EQ(mid.irA, before.irA);
        EXPECT_EQ(mid.irB, before.irB);
        EXPECT_NE(mid.irA & IR_BEI, 0) << "the hold is a bus error for the transmitter";
        EXPECT_EQ(mid.srA & SR_TCS, SR_TCS) << "sent again after the hold";
        EXPECT_EQ(mid.srB & SR_RBS, SR_RBS);
    }
}

TEST_F(ErrorPaths, ACorruptedBitShowsAtTheTransmitterAtItsBitAndAtTheReceiverInTheFlag) {
    // Bit 21 (AA's second, dominant) read recessive: the transmitter's bit error at
    // 21. The receiver reads 10 1 1 0 1 ... no stuff error until the transmitter's
    // flag, bits 22..27: dominant from 22, the fifth dominant bit in a row is 26, so
    // the stuff error is at 27.
    BringUp(a);
    BringUp(b);
    Settle();
    Load(a, Image123);
    bus.CorruptNextFrame(21);
    a.Write8(CMR, CMR_TR);
    Run(21 * Bit);
    EXPECT_EQ(a.Peek(IR), 0);
    EXPECT_EQ(a.Read8(TXERR), 0);
    Run(Bit);
    EXPECT_EQ(a.Peek(IR), IR_BEI);
    EXPECT_EQ(a.Read8(TXERR), 8);
    EXPECT_EQ(b.Peek(IR), 0);
    Run(5 * Bit);
    EXPECT_EQ(b.Peek(IR), 0);
    Run(Bit);
    EXPECT_EQ(b.Peek(IR), IR_BEI);
    EXPECT_EQ(b.Read8(RXERR), 1);
    EXPECT_EQ(b.Read8(SR) & SR_RS, SR_RS) << "the error frame is still on the wire";
}

TEST_F(ErrorPaths, ReceiveAndTransmitInterruptsComeAtTheirBitsOfEndOfFrame) {
    // 0x123 with AA 55: CRC delimiter 52, ACK slot 53, ACK delimiter 54, end of frame
    // 55..61, intermission 62..64. The receiver takes the frame at the sixth bit of
    // end of frame (60), the transmitter at the last (61).
    BringUp(a);
    BringUp(b);
    Settle();
    const Nanos t0 = machine.Now();
    Load(a, Image123);
    a.Write8(CMR, CMR_TR);
    Run(60 * Bit);
    EXPECT_EQ(b.Peek(IR), 0);
    Run(Bit);
    EXPECT_EQ(b.Peek(IR), IR_RI) << "end of bit 60";
    EXPECT_EQ(a.Peek(IR), 0);
    EXPECT_EQ(a.Read8(SR) & (SR_TBS | SR_TCS), 0);
    Run(Bit);
    EXPECT_EQ(a.Peek(IR), IR_TI) << "end of bit 61";
    EXPECT_EQ(a.Read8(SR) & (SR_TBS | SR_TCS | SR_TS), SR_TBS | SR_TCS | SR_TS)
        << "intermission still to come";
    Run(t0 + 65 * Bit - machine.Now());
    EXPECT_EQ(a.Read8(SR) & SR_TS, 0);
    EXPECT_EQ(b.Read8(SR) & SR_RS, 0);
}

// ---- Reset mode cuts the frame ----------------------------------------------------

TEST_F(ErrorPaths, EnteringResetModeMidFrameBreaksTheFrameAndARestartDoesNotFinishIt) {
    // 0x123 with AA 55: bits 28, 29 are 0 1. a enters reset mode at bit 30 and stops
    // driving: b reads recessive from 29 on, and 34, the sixth, is a stuff error. b's
    // flag takes 35..40, delimiter and intermission 41..51. a is back two bits after
    // it left, with another frame, which starts when the bus is idle at 52.
    BringUp(a);
    BringUp(b);
    Settle();
    const Nanos t0 = machine.Now();
    Load(a, Image123);
    a.Write8(CMR, CMR_TR);
    Run(30 * Bit);
    a.Write8(MOD, MOD_RM | MOD_AFM);
    Run(2 * Bit);
    a.Write8(MOD, MOD_AFM);
    Load(a, Image080);
    a.Write8(CMR, CMR_TR);
    Run(3 * Bit);
    EXPECT_EQ(b.Peek(IR), IR_BEI) << "at the end of bit 34";
    EXPECT_EQ(b.Read8(ECC), ECC_CODE_STUFF | ECC_DIR_RX | 0x0A);
    EXPECT_EQ(b.Read8(RXERR), 1);
    Run(200 * Bit);

    ASSERT_EQ(Kinds(), (std::vector<BusEvent::Kind>{BusEvent::Kind::ErrorFrame, BusEvent::Kind::Frame}));
    EXPECT_EQ(events[0].node, &b);
    EXPECT_EQ(events[0].error.bit, 34U);
    EXPECT_EQ(events[0].end, t0 + 52 * Bit);
    const BusEvent& sent = events.back();
    EXPECT_EQ(sent.start, t0 + 52 * Bit);
    EXPECT_EQ(sent.frame.id, 0x080U);
    ASSERT_EQ(b.FifoFrames().size(), 1U) << "the cut frame is not received";
    EXPECT_EQ(b.FifoFrames()[0].id, 0x080U);
    EXPECT_EQ(a.Read8(TXERR), 0) << "the cut attempt counts nothing for a";
    EXPECT_EQ(a.Read8(IR), IR_TI);
    EXPECT_EQ(b.Read8(RXERR), 0);
}

TEST_F(ErrorPaths, WritingTwoHundredFiftyFiveToTxerrInResetModeForcesABusOff) {
    BringUp(a);
    a.Write8(MOD, MOD_RM | MOD_AFM);
    a.Write8(TXERR, 255);
    EXPECT_EQ(a.Read8(SR) & SR_BS, 0) << "nothing happens until reset mode is left";
    a.Write8(MOD, MOD_AFM);
    EXPECT_EQ(a.Read8(MOD) & MOD_RM, MOD_RM);
    EXPECT_EQ(a.Read8(SR) & (SR_BS | SR_ES), SR_BS | SR_ES);
    EXPECT_EQ(a.Read8(TXERR), 127);
    EXPECT_EQ(a.Read8(IR), IR_EI);
    // A write of 0..254 during bus-off ends it after one occurrence of bus free.
    a.Write8(TXERR, 0);
    a.Write8(MOD, MOD_AFM);
    Run(11 * Bit);
    EXPECT_EQ(a.Read8(SR) & SR_BS, 0);
    EXPECT_EQ(a.Read8(MOD) & MOD_RM, 0);
}

// ---- Bus errors, ECC and BEI ------------------------------------------------------

TEST_F(ErrorPaths, ACorruptedBitGivesEachNodeItsErrorCodeAndTheFrameIsSentAgain) {
    BringUp(a);
    BringUp(b);
    Settle();
    Load(a, Image123);
    bus.CorruptNextFrame(21);
    a.Write8(CMR, CMR_TR);
    Run(45 * Bit);  // the error frame ends at bit 45
    EXPECT_EQ(a.Read8(TXERR), 8);
    EXPECT_EQ(b.Read8(RXERR), 1);
    EXPECT_EQ(a.Read8(ECC), ECC_CODE_BIT | 0x0A);
    EXPECT_EQ(b.Read8(ECC), ECC_CODE_STUFF | ECC_DIR_RX | 0x0A);
    Run(Frame123Bits * Bit);
    EXPECT_EQ(a.Read8(TXERR), 7) << "the repetition went through";
    EXPECT_EQ(b.Read8(RXERR), 0);
    EXPECT_EQ(a.Read8(IR), IR_BEI | IR_TI);
    EXPECT_EQ(b.Read8(IR), IR_BEI | IR_RI);
    ASSERT_EQ(Kinds(), (std::vector<BusEvent::Kind>{BusEvent::Kind::ErrorFrame, BusEvent::Kind::Frame}));
    // The trace's error frame: protocol class, bit error on transmission in the data,
    // the transmitter's counters.
    const sim::socketcan::ErrorFrame traced = sim::socketcan::ErrorFrameOf(events[0]);
    EXPECT_EQ(traced.id, 0x20000288U);
    EXPECT_EQ(traced.data, (std::array<uint8_t, 8>{0, 0, 0x81, 0x0A, 0, 0, 8, 0}));
}

TEST_F(ErrorPaths, ABusErrorInterruptComesOnceUntilEccIsRead) {
    BringUp(a);
    BringUp(b);
    Settle();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Load(a, Image123);
        bus.CorruptNextFrame(21);
        a.Write8(CMR, CMR_TR);
        Run(200 * Bit);
        const uint8_t ir = a.Read8(IR);
        EXPECT_EQ(ir & IR_BEI, round == 1 ? 0 : IR_BEI) << "ECC read only after the second error";
        if (round == 1) {
            EXPECT_EQ(a.Read8(ECC), ECC_CODE_BIT | 0x0A) << "the first error stays captured";
        }
    }
}

TEST_F(ErrorPaths, ADominantLastBitOfEndOfFrameGivesReceiversTheFrameTwice) {
    // Valid for the receiver at the last-but-one bit, an error for the transmitter,
    // which sends the frame again: the receiver holds it twice, as silicon does.
    BringUp(a);
    BringUp(b);
    Settle();
    Load(a, Image123);
    bus.CorruptNextFrame(61);
    a.Write8(CMR, CMR_TR);
    Run(300 * Bit);
    EXPECT_EQ(b.FifoFrames().size(), 2U);
    EXPECT_EQ(a.Read8(TXERR), 7);
    EXPECT_EQ(b.Read8(RXERR), 0);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].overloadFrames, 1U);
}

// ---- Abort and single shot ----------------------------------------------------------

TEST_F(ErrorPaths, AnAbortDoesNotStopTheFrameOnTheWire) {
    BringUp(a);
    BringUp(b);
    Settle();
    Load(a, Image123);
    a.Write8(CMR, CMR_TR);
    Run(30 * Bit);
    EXPECT_EQ(a.Read8(SR) & (SR_TS | SR_TBS), SR_TS) << "on the wire, buffer locked";
    a.Write8(CMR, CMR_AT);
    EXPECT_EQ(a.Read8(SR) & SR_TBS, 0) << "still locked";
    Load(a, Image080);
    a.Write8(CMR, CMR_TR);  // refused: the buffer is locked
    EXPECT_EQ(a.Read8(IR) & IR_TI, 0);
    Run(Frame123Bits * Bit);
    EXPECT_EQ(a.Read8(SR) & (SR_TBS | SR_TCS | SR_TS), SR_TBS | SR_TCS) << "it was sent";
    EXPECT_EQ(a.Read8(IR), IR_TI);
    Run(200 * Bit);
    EXPECT_EQ(a.Read8(IR), 0) << "one TI, and the refused request sent nothing";
    ASSERT_EQ(b.FifoFrames().size(), 1U);
    EXPECT_EQ(b.FifoFrames()[0].id, 0x123U);
}

TEST_F(ErrorPaths, AnAbortedFrameThatMeetsAnErrorIsNotRepeated) {
    BringUp(a);
    BringUp(b);
    Settle();
    Load(a, Image123);
    bus.CorruptNextFrame(40);
    a.Write8(CMR, CMR_TR);
    Run(30 * Bit);
    a.Write8(CMR, CMR_AT);
    Run(300 * Bit);
    EXPECT_EQ(a.Read8(SR) & (SR_TBS | SR_TCS), SR_TBS) << "released, not complete";
    EXPECT_EQ(a.Read8(IR), IR_TI | IR_BEI);
    EXPECT_EQ(bus.FramesSent(), 0U);
}

TEST_F(ErrorPaths, ASingleShotThatLosesArbitrationIsNotRepeatedAndCapturesTheBit) {
    BringUp(a);
    BringUp(b);
    Settle();
    Load(a, Image100);  // 0x100 = 001 0000 0000
    Load(b, Image080);  // 0x080 = 000 1000 0000: dominant at identifier bit 2
    a.Write8(CMR, CMR_TR | CMR_AT);
    b.Write8(CMR, CMR_TR);
    Run(300 * Bit);
    EXPECT_EQ(a.Read8(IR), IR_ALI | IR_TI | IR_RI) << "lost, released, and it received the winner";
    EXPECT_EQ(a.Read8(ALC), 2);
    EXPECT_EQ(a.Read8(SR) & (SR_TBS | SR_TCS), SR_TBS) << "released without completion";
    EXPECT_EQ(bus.FramesSent(), 1U) << "not repeated";
}

TEST_F(ErrorPaths, ArbitrationLostIsCapturedAgainOnlyAfterAlcIsRead) {
    BringUp(a);
    BringUp(b);
    BringUp(c);
    Settle();
    Load(a, Image123);
    Load(b, Image080);
    Load(c, Image100);
    a.Write8(CMR, CMR_TR);
    b.Write8(CMR, CMR_TR);
    c.Write8(CMR, CMR_TR);
    // 0x080 wins, then 0x100 against 0x123 (001 0000 0000 against 001 0010 0011: lost
    // at identifier bit 5), then 0x123.
    Run(300 * Bit);
    EXPECT_EQ(a.Read8(IR) & IR_ALI, IR_ALI);
    EXPECT_EQ(a.Read8(ALC), 2) << "the first loss, against 0x080, stays captured";
    EXPECT_EQ(a.Read8(SR) & SR_TCS, SR_TCS);
    EXPECT_EQ(bus.FramesSent(), 3U);

    // Once ALC is read, the next loss is captured and interrupts again.
    Load(a, Image123);
    Load(c, Image100);
    a.Write8(CMR, CMR_TR);
    c.Write8(CMR, CMR_TR);
    a.Read8(IR);
    Run(300 * Bit);
    EXPECT_EQ(a.Read8(IR) & IR_ALI, IR_ALI);
    EXPECT_EQ(a.Read8(ALC), 5);
}

// ---- Sleep -----------------------------------------------------------------------

TEST_F(ErrorPaths, ASleepingNodeWakesOnBusActivityAndTakesTheNextFrame) {
    BringUp(a);
    BringUp(b);
    Settle();
    b.Write8(MOD, MOD_AFM | MOD_SM);
    EXPECT_EQ(b.Read8(MOD) & MOD_SM, MOD_SM);
    Load(a, Image123);
    a.Write8(CMR, CMR_TR);
    Run(400 * Bit);
    // The frame that woke it was not acknowledged (nobody else is on the bus); the
    // repetition was, and is the one it holds.
    EXPECT_EQ(b.Read8(MOD) & MOD_SM, 0);
    EXPECT_EQ(b.Read8(IR), IR_WUI | IR_RI);
    EXPECT_EQ(b.FifoFrames().size(), 1U);
    EXPECT_EQ(b.Read8(RXERR), 0) << "it did not take part in the frame that woke it";
    EXPECT_EQ(a.Read8(TXERR), 7);
    EXPECT_EQ(Kinds(), (std::vector<BusEvent::Kind>{BusEvent::Kind::AckError, BusEvent::Kind::Frame}));
}

TEST_F(ErrorPaths, ASleepRequestWhileAFrameIsOnTheBusIsNotTakenAndRaisesAWakeUp) {
    BringUp(a);
    BringUp(b);
    Load(a, Image123);
    a.Write8(CMR, CMR_TR);
    Run(20 * Bit);
    b.Write8(MOD, MOD_AFM | MOD_SM);
    EXPECT_EQ(b.Read8(MOD) & MOD_SM, 0) << "bus activity: no sleep";
    EXPECT_EQ(b.Read8(IR), IR_WUI);
    Run(100 * Bit);
    b.Write8(CMR, CMR_RRB);
    b.Read8(IR);
    b.Write8(MOD, MOD_AFM | MOD_SM);
    EXPECT_EQ(b.Read8(MOD) & MOD_SM, MOD_SM) << "bus idle, nothing pending";
    EXPECT_EQ(b.Read8(IR), 0);
}

// ---- Listen-only -------------------------------------------------------------------

// a sends, b acknowledges, c only listens.
class ListenOnly : public ErrorPaths {
  protected:
    ListenOnly() {
        BringUp(a);
        BringUp(b);
        BringUp(c, MOD_LOM);
        Settle();
    }
};

TEST_F(ListenOnly, AListenOnlyNodeReceivesAndItsCountersStayPut) {
    c.Write8(MOD, MOD_RM | MOD_LOM | MOD_AFM);
    c.Write8(RXERR, 20);
    c.Write8(MOD, MOD_LOM | MOD_AFM);
    Settle();
    Load(a, Image123);
    bus.CorruptNextFrame(21);
    a.Write8(CMR, CMR_TR);
    Run(300 * Bit);
    EXPECT_EQ(b.FifoFrames().size(), 1U);
    EXPECT_EQ(c.FifoFrames().size(), 1U);
    EXPECT_EQ(b.Read8(RXERR), 0) << "b counted the error and the good frame";
    EXPECT_EQ(c.Read8(RXERR), 20) << "neither the error nor the good frame moves c's counter";
    EXPECT_EQ(c.Read8(IR), IR_BEI | IR_RI) << "c still detects and captures the error";
    EXPECT_EQ(c.Read8(ECC), ECC_CODE_STUFF | ECC_DIR_RX | 0x0A);
}

TEST_F(ListenOnly, AnErrorOnlyTheListenOnlyNodeSeesDisturbsNobodyElse) {
    // c reads one CRC bit wrong: a silent node sends no error flag, so a and b see
    // a good frame and only c drops it.
    Load(a, Image123);
    bus.CorruptNextFrameFor(&c, 40);
    a.Write8(CMR, CMR_TR);
    Run(300 * Bit);
    EXPECT_EQ(a.Read8(SR) & SR_TCS, SR_TCS);
    EXPECT_EQ(a.Read8(TXERR), 0);
    EXPECT_EQ(b.FifoFrames().size(), 1U);
    EXPECT_EQ(b.Read8(RXERR), 0);
    EXPECT_EQ(b.Read8(IR), IR_RI);
    EXPECT_EQ(c.FifoFrames().size(), 0U);
    EXPECT_EQ(c.Read8(RXERR), 0);
    EXPECT_EQ(c.Read8(IR) & IR_BEI, IR_BEI);
    EXPECT_EQ(bus.FramesSent(), 1U);
    EXPECT_EQ(bus.ErrorFrames(), 0U) << "nothing on the wire was broken";
}

TEST_F(ListenOnly, AListenOnlyNodeNeverAcknowledgesNorSends) {
    b.ConnectTo(nullptr);
    Load(a, Image123);
    a.Write8(CMR, CMR_TR);
    Load(c, Image080);
    c.Write8(CMR, CMR_TR);
    Run(2000 * Bit);
    EXPECT_EQ(a.Read8(SR) & SR_TCS, 0) << "nobody acknowledges";
    EXPECT_EQ(a.Read8(TXERR), 128) << "active up to passive, then the passive ACK errors cost nothing";
    EXPECT_EQ(c.Read8(RXERR), 0);
    // a's active error flags destroyed its first 16 attempts; its passive flags leave
    // the frame intact, and c takes every later attempt.
    EXPECT_EQ(c.FifoFrames().size(), 10U);
    EXPECT_EQ(c.Read8(SR) & (SR_TBS | SR_TCS), 0) << "the request stays locked: listen-only sends nothing";
    for (const BusEvent& e : events) {
        EXPECT_NE(e.sender, &c);
    }
}

// ---- Status bits that follow the bus ------------------------------------------------

TEST_F(ErrorPaths, ReceiveAndTransmitStatusShowTheWireNotTheRequest) {
    BringUp(a);
    BringUp(b);
    BringUp(c);
    Settle();
    Load(a, Image123);
    a.Write8(CMR, CMR_TR);
    Run(10 * Bit);
    Load(c, Image080);
    c.Write8(CMR, CMR_TR);  // waits for the bus
    EXPECT_EQ(a.Read8(SR) & (SR_RS | SR_TS), SR_TS);
    EXPECT_EQ(b.Read8(SR) & (SR_RS | SR_TS), SR_RS);
    EXPECT_EQ(c.Read8(SR) & (SR_RS | SR_TS | SR_TBS), SR_RS) << "a waiting request is not transmitting";
    Run(Frame123Bits * Bit);
    EXPECT_EQ(a.Read8(SR) & (SR_RS | SR_TS), SR_RS) << "now receiving c's frame";
    EXPECT_EQ(c.Read8(SR) & (SR_RS | SR_TS), SR_TS);
    Run(100 * Bit);
    for (Sja1000* ctl : {&a, &b, &c}) {
        EXPECT_EQ(ctl->Read8(SR) & (SR_RS | SR_TS), 0) << "bus idle";
    }
}

TEST_F(ErrorPaths, AnErrorPassiveTransmitterLetsAWaitingNodeGoFirst) {
    BringUp(a);
    BringUp(b);
    Settle();
    a.Write8(MOD, MOD_RM | MOD_AFM);
    a.Write8(TXERR, 200);
    a.Write8(MOD, MOD_AFM);
    a.Read8(IR);
    Settle();
    Load(a, Image080);  // higher priority than b's
    Load(b, Image123);
    bus.CorruptNextFrame(10);
    a.Write8(CMR, CMR_TR);
    b.Write8(CMR, CMR_TR);
    Run(500 * Bit);
    // After its error frame the passive node waits 8 bits; b, waiting, starts first.
    std::vector<uint32_t> sent;
    for (const BusEvent& e : events) {
        if (e.kind == BusEvent::Kind::Frame) {
            sent.push_back(e.frame.id);
        }
    }
    EXPECT_EQ(sent, (std::vector<uint32_t>{0x123, 0x080}));
}

TEST_F(ErrorPaths, AfterResetModeTheControllerWaitsForElevenRecessiveBits) {
    // b leaves reset mode as a's frame starts: it takes no part in it, so nobody
    // acknowledges. The error frame's delimiter and intermission are the 11 recessive
    // bits b waits for, and it acknowledges the repetition.
    BringUp(a);
    Settle();
    BringUp(b);
    Load(a, Image123);
    a.Write8(CMR, CMR_TR);
    Run(400 * Bit);
    EXPECT_EQ(Kinds(), (std::vector<BusEvent::Kind>{BusEvent::Kind::AckError, BusEvent::Kind::Frame}));
    EXPECT_EQ(b.FifoFrames().size(), 1U);
    EXPECT_EQ(a.Read8(TXERR), 7);
}

TEST_F(ErrorPaths, ANodeLeavingResetModeMidFrameTakesNoPartUntilTheBusIsFree) {
    // a sends 0x123 with AA 55 at 0 and c acknowledges it. b leaves reset mode at bit
    // 20: the last dominant bit of the frame is the ACK slot (53), and 54..64 (ACK
    // delimiter, end of frame, intermission) are the 11 recessive bits b waits for.
    // Until then SR shows RS and TS set, as in reset mode; b neither acknowledges nor
    // stores the frame.
    BringUp(a);
    BringUp(c);
    Settle();
    const Nanos t0 = machine.Now();
    BringUp(b);
    b.Write8(MOD, MOD_RM | MOD_AFM);
    Load(a, Image123);
    a.Write8(CMR, CMR_TR);
    Run(20 * Bit);
    b.Write8(MOD, MOD_AFM);
    EXPECT_EQ(b.Read8(SR) & (SR_RS | SR_TS | SR_TBS), SR_RS | SR_TS | SR_TBS);
    Run(t0 + 64 * Bit - machine.Now());
    EXPECT_EQ(b.Read8(SR) & (SR_RS | SR_TS), SR_RS | SR_TS) << "bit 63: not yet 11 recessive bits";
    Run(Bit);
    EXPECT_EQ(b.Read8(SR) & (SR_RS | SR_TS), 0) << "bus free and idle at 65";
    EXPECT_EQ(b.FifoFrames().size(), 0U);
    EXPECT_EQ(c.FifoFrames().size(), 1U);
    EXPECT_EQ(a.Read8(SR) & SR_TCS, SR_TCS);
    // From now on b takes part.
    Load(a, Image080);
    a.Write8(CMR, CMR_TR);
    Run(100 * Bit);
    EXPECT_EQ(b.FifoFrames().size(), 1U);
}

// ---- Corners ---------------------------------------------------------------------

TEST_F(ErrorPaths, TransmissionWithSelfReceptionIsAPlainTransmission) {
    BringUp(a);
    BringUp(b);
    Settle();
    Load(a, Image123);
    a.Write8(CMR, CMR_TR | CMR_SRR);
    Run(100 * Bit);
    EXPECT_EQ(a.Read8(RMC), 0);
    EXPECT_EQ(b.Read8(RMC), 1);
    Load(a, Image123);
    a.Write8(CMR, CMR_SRR);
    Run(100 * Bit);
    EXPECT_EQ(a.Read8(RMC), 1) << "self reception alone";
}

TEST_F(ErrorPaths, TheInternalRamTakesWritesInResetModeOnly) {
    BringUp(a);
    for (const uint32_t offset : {RX_FIFO, TX_BUFFER, FREE_RAM}) {
        SCOPED_TRACE(offset);
        const uint8_t before = a.Read8(offset);
        a.Write8(offset, static_cast<uint8_t>(before ^ 0x5A));
        EXPECT_EQ(a.Read8(offset), before);
        a.Write8(MOD, MOD_RM | MOD_AFM);
        a.Write8(offset, 0x5A);
        EXPECT_EQ(a.Read8(offset), 0x5A);
        a.Write8(MOD, MOD_AFM);
    }
}

TEST_F(ErrorPaths, AGoodReceptionBringsAPassiveReceiveCounterBackBelow128) {
    BringUp(a);
    BringUp(b);
    Settle();
    b.Write8(MOD, MOD_RM | MOD_AFM);
    b.Write8(RXERR, 200);
    b.Write8(MOD, MOD_AFM);
    EXPECT_EQ(b.Read8(IR), IR_EI | IR_EPI) << "the written value takes effect on leaving reset mode";
    Settle();
    Load(a, Image123);
    a.Write8(CMR, CMR_TR);
    Run(100 * Bit);
    const uint8_t rec = b.Read8(RXERR);
    EXPECT_GE(rec, 119);
    EXPECT_LE(rec, 127);
    EXPECT_EQ(b.Read8(IR), IR_EPI | IR_RI) << "error active again";
    EXPECT_EQ(b.Read8(SR) & SR_ES, SR_ES) << "still above the warning limit";
}

TEST_F(ErrorPaths, ASelfTestFrameWithoutAcknowledgementReachesListenOnlyNodes) {
    BringUp(a, MOD_STM);
    BringUp(b, MOD_LOM);
    Settle();
    Load(a, Image123);
    a.Write8(CMR, CMR_SRR);  // the self-test request
    Run(100 * Bit);
    EXPECT_EQ(a.Read8(SR) & SR_TCS, SR_TCS);
    EXPECT_EQ(a.Read8(RMC), 1);
    EXPECT_EQ(b.Read8(RMC), 1);
    EXPECT_EQ(a.Read8(TXERR), 0);
    EXPECT_EQ(b.Read8(RXERR), 0);
}

// ---- Noise -----------------------------------------------------------------------

// Frames between scripted peers under noise: what the segment saw.
struct NoisyRun {
    uint64_t errorFrames = 0;
    size_t received = 0;
    std::vector<Nanos> ends;
};

NoisyRun RunNoisy(double rate, uint64_t seed) {
    sim::Machine machine;
    sim::CanBus bus{machine, "b0"};
    std::vector<sim::ScriptedPeer::Entry> script;
    for (uint32_t i = 0; i < 300; ++i) {
        sim::CanFrame f;
        f.id = 0x100 + i;
        f.dlc = 8;
        f.data.fill(static_cast<uint8_t>(i));
        script.push_back({0, f});
    }
    NoisyRun run;
    bus.AddObserver([&run](const BusEvent& e) { run.ends.push_back(e.end); });
    bus.SetNoise(rate, seed);
    sim::ScriptedPeer sender(bus, Bit, script);
    sim::RecordingPeer receiver(bus, Bit);
    machine.Advance(100'000 * Bit);
    run.errorFrames = bus.ErrorFrames();
    run.received = receiver.Frames().size();
    return run;
}

TEST(BusNoise, NoiseMakesErrorFramesThatRepeatWithTheSeed) {
    const NoisyRun first = RunNoisy(1e-3, 7);
    EXPECT_GT(first.errorFrames, 5U);
    EXPECT_GE(first.received, 300U) << "every frame arrives in the end";
    const NoisyRun again = RunNoisy(1e-3, 7);
    EXPECT_EQ(again.ends, first.ends);
    EXPECT_NE(RunNoisy(1e-3, 8).ends, first.ends);
    const NoisyRun quiet = RunNoisy(0, 7);
    EXPECT_EQ(quiet.errorFrames, 0U);
    EXPECT_EQ(quiet.received, 300U);
}

}  // namespace
}  // namespace vorntest
