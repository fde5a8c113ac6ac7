// The simulated CAN controller at register level: pokes through its register
// interface, the node interface a bus segment uses, and two controllers on a real
// segment.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/board_regs.h"
#include "sim/bus/can_bus.h"
#include "sim/chips/sja1000.h"
#include "sim/machine/machine.h"

namespace vorntest {
namespace {

using namespace vorncan::reg;
using namespace sim::sja;
using sim::CanFrame;
using sim::Sja1000;

constexpr uint32_t AcceptAll = 0xFFFF'FFFF;
constexpr uint8_t Btr1OneMbit = 0x14;

CanFrame Frame(bool extended, uint32_t id, uint8_t dlc, std::initializer_list<uint8_t> data = {},
               bool rtr = false) {
    CanFrame f;
    f.extended = extended;
    f.id = id;
    f.dlc = dlc;
    f.rtr = rtr;
    size_t i = 0;
    for (const uint8_t byte : data) {
        f.data[i++] = byte;
    }
    return f;
}
CanFrame Std(uint32_t id, uint8_t dlc, std::initializer_list<uint8_t> data = {}) {
    return Frame(false, id, dlc, data);
}
CanFrame Ext(uint32_t id, uint8_t dlc, std::initializer_list<uint8_t> data = {}) {
    return Frame(true, id, dlc, data);
}
CanFrame StdRemote(uint32_t id, uint8_t dlc) {
    return Frame(false, id, dlc, {}, true);
}
CanFrame ExtRemote(uint32_t id, uint8_t dlc) {
    return Frame(true, id, dlc, {}, true);
}

// From hardware reset into PeliCAN operating mode, as a driver brings it up.
void Configure(Sja1000& c, uint8_t mod = MOD_AFM, uint32_t acr = 0, uint32_t amr = AcceptAll,
               uint8_t btr0 = 0, uint8_t btr1 = Btr1OneMbit) {
    c.Write8(CDR, CDR_PELICAN);
    c.Write32(ACR0, acr);
    c.Write32(AMR0, amr);
    c.Write8(BTR0, btr0);
    c.Write8(BTR1, btr1);
    c.Write8(OCR, OCR_NORMAL_PUSH_PULL);
    c.Write8(MOD, mod);
}

// Writes a transmit image into the frame buffer.
void WriteImage(Sja1000& c, std::initializer_list<uint8_t> image) {
    uint32_t at = FRAME_BUFFER;
    for (const uint8_t byte : image) {
        c.Write8(at++, byte);
    }
}

std::vector<uint8_t> ReadWindow(Sja1000& c, uint32_t count) {
    std::vector<uint8_t> bytes;
    bytes.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        bytes.push_back(c.Read8(FRAME_BUFFER + i));
    }
    return bytes;
}

// ---- Reset state and modes ----------------------------------------------------------

struct RegisterValue {
    uint32_t offset;
    uint8_t value;
};

TEST(Sja1000Reset, HardwareResetShowsTheBasicCanLayoutThenPeliCanResetValues) {
    Sja1000 c;
    // Scramble what a reset must restore: PeliCAN, operating mode, interrupts, FIFO.
    Configure(c);
    c.Write8(IER, 0xFF);
    c.InjectFrame(Std(0x10, 1, {0x55}));
    ASSERT_NE(c.Read8(RMC), 0);
    c.HardwareReset();

    // BasicCAN until CDR selects PeliCAN: control register with reset request and
    // its always-one bit, the three reserved interrupt bits set.
    const RegisterValue basic[] = {
        {BASIC_CR, BASIC_CR_RR | BASIC_CR_ONE},
        {SR, SR_TBS | SR_TCS},
        {BASIC_IR, BASIC_IR_RESERVED},
        {CDR, 0},
        {CMR, 0xFF},
    };
    for (const auto& [offset, value] : basic) {
        EXPECT_EQ(c.Read8(offset), value) << "BasicCAN offset " << offset;
    }
    c.Write8(CDR, CDR_PELICAN);
    const RegisterValue pelican[] = {
        {MOD, MOD_RM}, {CMR, 0xFF}, {SR, SR_RS | SR_TS | SR_TCS | SR_TBS},
        {IR, 0},       {IER, 0},    {EWLR, 96},
        {RXERR, 0},    {TXERR, 0},  {ECC, 0},
        {RMC, 0},      {RBSA, 0},   {CDR, 0x80},
    };
    for (const auto& [offset, value] : pelican) {
        EXPECT_EQ(c.Read8(offset), value) << "PeliCAN offset " << offset;
    }
    EXPECT_EQ(c.Read8(SR), 0x3C);
    EXPECT_TRUE(c.FifoFrames().empty());
    EXPECT_FALSE(c.InterruptOutputActive());
}

TEST(Sja1000Reset, ResetKeepsTimingFilterAndOutputControl) {
    Sja1000 c;
    Configure(c, MOD_AFM, 0x04030201, 0x0F0E0D0C, 0x03, 0x1C);
    c.HardwareReset();
    c.Write8(CDR, CDR_PELICAN);
    EXPECT_EQ(c.Read8(BTR0), 0x03);
    EXPECT_EQ(c.Read8(BTR1), 0x1C);
    EXPECT_EQ(c.Read8(OCR), OCR_NORMAL_PUSH_PULL);
    EXPECT_EQ(c.Read32(ACR0), 0x04030201U);
    EXPECT_EQ(c.Read32(AMR0), 0x0F0E0D0CU);
}

TEST(Sja1000Mode, BasicCanLayoutHasNoPeliCanFilterAndPeliCanIsChosenOnlyInResetMode) {
    Sja1000 c;
    c.Write8(ACR0, 0x12);  // BasicCAN: a frame buffer byte, not acceptance code
    EXPECT_EQ(c.Read8(ACR0), 0xFF);
    c.Write8(BASIC_ACR, 0x5A);  // BasicCAN's own acceptance code
    EXPECT_EQ(c.Read8(BASIC_ACR), 0x5A);

    c.Write8(BASIC_CR, 0);  // operating mode, still BasicCAN
    ASSERT_EQ(c.Read8(BASIC_CR) & BASIC_CR_RR, 0);
    c.Write8(CDR, CDR_PELICAN);
    EXPECT_EQ(c.Read8(CDR), 0);
    EXPECT_FALSE(c.PeliCanMode());
    EXPECT_EQ(c.BitPeriod(), 0U);  // a BasicCAN controller takes no part in traffic

    c.Write8(BASIC_CR, BASIC_CR_RR);
    c.Write8(CDR, CDR_PELICAN);
    EXPECT_EQ(c.Read8(CDR), CDR_PELICAN);
    EXPECT_TRUE(c.PeliCanMode());
}

TEST(Sja1000Mode, LeavingResetModeWithTheBusIdleShowsStatus0C) {
    Sja1000 c;
    c.Write8(CDR, CDR_PELICAN);
    ASSERT_EQ(c.Read8(SR), 0x3C);
    ASSERT_EQ(c.BitPeriod(), 0U);
    c.Write8(BTR1, Btr1OneMbit);
    c.Write8(MOD, MOD_AFM);
    EXPECT_EQ(c.Read8(MOD), MOD_AFM);
    EXPECT_EQ(c.Read8(SR), 0x0C);
    EXPECT_EQ(c.BitPeriod(), 1000U);
    EXPECT_TRUE(c.Acknowledges());
}

struct ModeWrite {
    const char* name;
    bool fromReset;
    uint8_t written;
    uint8_t reads;
};

TEST(Sja1000Mode, ModeBitsChangeOnlyFromResetModeEvenInTheWriteThatLeavesIt) {
    const ModeWrite cases[] = {
        {"reset mode takes all three", true, MOD_RM | MOD_LOM | MOD_STM | MOD_AFM,
         MOD_RM | MOD_LOM | MOD_STM | MOD_AFM},
        {"one write sets them and leaves reset mode", true, MOD_LOM | MOD_STM | MOD_AFM,
         MOD_LOM | MOD_STM | MOD_AFM},
        {"reserved bits read 0", true, 0xE0 | MOD_RM, MOD_RM},
        {"sleep cannot be set in reset mode", true, MOD_RM | MOD_SM, MOD_RM},
        {"operating mode keeps the filter bit", false, 0, MOD_AFM},
        {"entering reset mode does not take new bits", false, MOD_RM | MOD_LOM | MOD_STM, MOD_RM | MOD_AFM},
    };
    for (const auto& tc : cases) {
        Sja1000 c;
        c.Write8(CDR, CDR_PELICAN);
        if (!tc.fromReset) {
            c.Write8(MOD, MOD_AFM);
            ASSERT_EQ(c.Read8(MOD), MOD_AFM) << tc.name;
        }
        c.Write8(MOD, tc.written);
        EXPECT_EQ(c.Read8(MOD), tc.reads) << tc.name;
    }
}

struct ResetOnly {
    const char* name;
    uint32_t offset;
};

TEST(Sja1000Mode, ResetModeOnlyRegistersIgnoreWritesInOperatingMode) {
    const ResetOnly cases[] = {
        {"BTR0", BTR0},   {"BTR1", BTR1},   {"OCR", OCR},   {"EWLR", EWLR},
        {"RXERR", RXERR}, {"TXERR", TXERR}, {"RBSA", RBSA}, {"RX RAM", RX_FIFO + 5},
        {"ACR0", ACR0},   {"ACR3", ACR3},   {"AMR0", AMR0}, {"AMR3", AMR3},
    };
    constexpr uint8_t First = 0x21;
    constexpr uint8_t Second = 0x12;
    for (const auto& tc : cases) {
        Sja1000 c;
        c.Write8(CDR, CDR_PELICAN);
        c.Write8(tc.offset, First);
        EXPECT_EQ(c.Read8(tc.offset), First) << tc.name << " takes a write in reset mode";
        c.Write8(MOD, MOD_AFM);
        c.Write8(tc.offset, Second);
        c.Write8(MOD, MOD_RM | MOD_AFM);
        EXPECT_EQ(c.Read8(tc.offset), First) << tc.name << " ignored the write in operating mode";
    }
}

TEST(Sja1000Mode, ClockDividerModeAndClockOffBitsNeedResetModeButTheDividerDoesNot) {
    Sja1000 c;
    c.Write8(CDR, CDR_PELICAN | CDR_CBP);
    c.Write8(MOD, MOD_AFM);
    c.Write8(CDR, CDR_CLOCK_OFF | 0x07);  // try to leave PeliCAN, drop CBP, stop CLKOUT
    EXPECT_EQ(c.Read8(CDR), CDR_PELICAN | CDR_CBP | 0x07);
    EXPECT_TRUE(c.PeliCanMode());
}

TEST(Sja1000Mode, EnteringResetModeEmptiesTheFifoAndKeepsRbsa) {
    Sja1000 c;
    Configure(c);
    c.InjectFrame(Std(0x100, 2, {1, 2}));
    c.Write8(CMR, CMR_RRB);
    c.InjectFrame(Std(0x101, 8));
    for (int i = 0; i < 12; ++i) {
        c.InjectFrame(Ext(0x1000 + i, 8));
    }
    const uint8_t rbsa = c.Read8(RBSA);
    ASSERT_EQ(rbsa, 5);
    ASSERT_EQ(c.Read8(SR) & (SR_RBS | SR_DOS), SR_RBS | SR_DOS);
    ASSERT_NE(c.Read8(RMC), 0);

    c.Write8(MOD, MOD_RM | MOD_AFM);
    EXPECT_EQ(c.Read8(RMC), 0);
    EXPECT_EQ(c.Read8(SR) & (SR_RBS | SR_DOS), 0);
    EXPECT_EQ(c.Read8(RBSA), rbsa);
    EXPECT_EQ(c.FifoBytes(), 0U);
    EXPECT_FALSE(c.InjectFrame(Std(0x102, 0))) << "no reception in reset mode";
}

// ---- Command and interrupt registers ------------------------------------------------

TEST(Sja1000Interrupts, CommandRegisterReadsAllOnesInBothModes) {
    Sja1000 c;
    c.Write8(CDR, CDR_PELICAN);
    c.Write8(CMR, CMR_CDO);
    EXPECT_EQ(c.Read8(CMR), 0xFF);
    c.Write8(MOD, MOD_AFM);
    c.Write8(CMR, CMR_RRB);
    EXPECT_EQ(c.Read8(CMR), 0xFF);
}

TEST(Sja1000Interrupts, LatchedBitsClearOnReadButReceiveFollowsTheFifo) {
    Sja1000 c;
    Configure(c);
    c.Write8(IER, IER_RIE | IER_TIE);
    c.InjectFrame(Std(0x1, 0));
    c.InjectFrame(Std(0x2, 0));
    WriteImage(c, {0x00, 0x00, 0x20});
    c.Write8(CMR, CMR_TR);
    c.Write8(CMR, CMR_AT);  // the abort releases the buffer: a transmit interrupt
    ASSERT_TRUE(c.InterruptOutputActive());

    EXPECT_EQ(c.Peek(IR), IR_RI | IR_TI) << "peeking clears nothing";
    EXPECT_EQ(c.Read8(IR), IR_RI | IR_TI);
    EXPECT_EQ(c.Read8(IR), IR_RI) << "the transmit interrupt cleared on read, the receive one stays";
    c.Write8(CMR, CMR_RRB);
    EXPECT_EQ(c.Read8(IR), IR_RI) << "a frame still waits";
    c.Write8(CMR, CMR_RRB);
    EXPECT_EQ(c.Read8(IR), 0) << "the release that empties the FIFO clears it";
    EXPECT_FALSE(c.InterruptOutputActive());
}

TEST(Sja1000Interrupts, ReceiveInterruptNeedsItsEnable) {
    Sja1000 c;
    Configure(c);
    c.InjectFrame(Std(0x1, 0));
    EXPECT_EQ(c.Read8(IR), 0);
    EXPECT_FALSE(c.InterruptOutputActive());
    c.Write8(IER, IER_RIE);
    EXPECT_EQ(c.Read8(IR), IR_RI);
    EXPECT_TRUE(c.InterruptOutputActive());
    c.Write8(IER, 0);
    EXPECT_FALSE(c.InterruptOutputActive());
    EXPECT_EQ(c.Read8(SR) & SR_RBS, SR_RBS);
}

// ---- Receive FIFO -------------------------------------------------------------------

TEST(Sja1000Fifo, FramesTakeTheirStoredLengthAndTheWindowShowsTheHead) {
    Sja1000 c;
    Configure(c);
    struct Case {
        CanFrame frame;
        uint32_t bytes;
        std::vector<uint8_t> window;  // registers 16 on, for the stored length
    };
    const Case cases[] = {
        {Std(0x123, 2, {0xAA, 0xBB}), 5, {0x02, 0x24, 0x60, 0xAA, 0xBB}},
        {StdRemote(0x7FF, 8), 3, {0x48, 0xFF, 0xF0}},
        {Ext(0x12345678, 1, {0x5C}), 6, {0x81, 0x91, 0xA2, 0xB3, 0xC0, 0x5C}},
        {ExtRemote(0x1FFFFFFF, 15), 5, {0xCF, 0xFF, 0xFF, 0xFF, 0xFC}},
        {Std(0x001, 15, {1, 2, 3, 4, 5, 6, 7, 8}), 11, {0x0F, 0x00, 0x20, 1, 2, 3, 4, 5, 6, 7, 8}},
        {Std(0x400, 0), 3, {0x00, 0x80, 0x00}},
        {Ext(0x0, 8, {8, 7, 6, 5, 4, 3, 2, 1}), 13, {0x88, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
    };
    uint32_t total = 0;
    for (const auto& tc : cases) {
        ASSERT_TRUE(c.InjectFrame(tc.frame));
        total += tc.bytes;
        EXPECT_EQ(c.FifoBytes(), total);
    }
    EXPECT_EQ(c.Read8(RMC), static_cast<uint8_t>(std::size(cases)));
    for (const auto& tc : cases) {
        EXPECT_EQ(c.FifoFrames().front(), tc.frame);
        EXPECT_EQ(ReadWindow(c, tc.bytes), tc.window);
        const uint32_t before = c.FifoBytes();
        c.Write8(CMR, CMR_RRB);
        EXPECT_EQ(c.FifoBytes(), before - tc.bytes);
    }
    EXPECT_EQ(c.Read8(RMC), 0);
    EXPECT_EQ(c.Read8(SR) & SR_RBS, 0);
    EXPECT_EQ(c.Read8(RBSA), total % RxFifoBytes);
}

TEST(Sja1000Fifo, FramesWrapAroundTheEndOfTheRam) {
    Sja1000 c;
    Configure(c);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(c.InjectFrame(Ext(0x100 + i, 8, {1, 2, 3, 4, 5, 6, 7, 8})));  // 4 x 13 = 52 bytes
    }
    for (int i = 0; i < 4; ++i) {
        c.Write8(CMR, CMR_RRB);
    }
    ASSERT_EQ(c.Read8(RBSA), 52);
    const CanFrame wrapped = Ext(0x1ABCDEF0, 8, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80});
    ASSERT_TRUE(c.InjectFrame(wrapped));  // bytes 52..63 and 0
    EXPECT_EQ(c.Read8(RX_FIFO + 0), 0x80) << "the last data byte lands at the start of the RAM";
    EXPECT_EQ(ReadWindow(c, 13), (std::vector<uint8_t>{0x88, 0xD5, 0xE6, 0xF7, 0x80, 0x10, 0x20, 0x30, 0x40,
                                                       0x50, 0x60, 0x70, 0x80}));
    c.Write8(CMR, CMR_RRB);
    EXPECT_EQ(c.Read8(RBSA), 1);
}

TEST(Sja1000Fifo, AFrameThatDoesNotFitIsDroppedAndSetsDataOverrunOnce) {
    Sja1000 c;
    Configure(c);
    c.Write8(IER, IER_DOIE);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(c.InjectFrame(Std(i, 8)));  // 5 x 11 = 55 bytes
    }
    ASSERT_EQ(c.Read8(SR) & SR_DOS, 0);
    EXPECT_FALSE(c.InjectFrame(Ext(0x99, 8))) << "13 bytes do not fit in 9";
    EXPECT_EQ(c.Read8(SR) & SR_DOS, SR_DOS);
    EXPECT_EQ(c.Read8(IR), IR_DOI);
    EXPECT_TRUE(c.InjectFrame(Std(0x98, 4))) << "7 bytes still fit";
    EXPECT_FALSE(c.InjectFrame(StdRemote(0x97, 0))) << "3 bytes do not fit in 2";
    EXPECT_EQ(c.Read8(IR), 0) << "no second overrun interrupt while the status is set";
    EXPECT_EQ(c.Read8(RMC), 6);
    EXPECT_EQ(c.FifoBytes(), 62U);
    EXPECT_EQ(c.FramesOverrun(), 2U);

    c.Write8(CMR, CMR_CDO);
    EXPECT_EQ(c.Read8(SR) & SR_DOS, 0);
    EXPECT_EQ(c.Read8(RMC), 6) << "clearing the overrun keeps the frames";
    c.Write8(CMR, CMR_RRB | CMR_CDO);
    EXPECT_EQ(c.Read8(RMC), 5);
}

TEST(Sja1000Fifo, RemoteFramesStoreNoDataSoTheNextFrameStaysInStep) {
    Sja1000 c;
    Configure(c);
    ASSERT_TRUE(c.InjectFrame(StdRemote(0x321, 8)));
    ASSERT_TRUE(c.InjectFrame(Std(0x322, 2, {0xDE, 0xAD})));
    EXPECT_EQ(c.FifoBytes(), 3U + 5U);
    c.Write8(CMR, CMR_RRB);
    EXPECT_EQ(ReadWindow(c, 5), (std::vector<uint8_t>{0x02, 0x64, 0x40, 0xDE, 0xAD}));
}

TEST(Sja1000Fifo, ReleaseOfAnEmptyFifoChangesNothing) {
    Sja1000 c;
    Configure(c);
    c.Write8(CMR, CMR_RRB);
    EXPECT_EQ(c.Read8(RMC), 0);
    EXPECT_EQ(c.Read8(RBSA), 0);
    EXPECT_EQ(c.Read8(SR), 0x0C);
}

// ---- Acceptance filter --------------------------------------------------------------

struct FilterCase {
    const char* name;
    CanFrame frame;
    uint32_t acr;  // ACR0 in the low byte
    uint32_t amr;
    bool accepted;
};

// ACR0/AMR0 in the low byte, ACR3/AMR3 in the high byte.
constexpr uint32_t Le(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return b0 | (static_cast<uint32_t>(b1) << 8) | (static_cast<uint32_t>(b2) << 16) |
           (static_cast<uint32_t>(b3) << 24);
}

TEST(Sja1000Filter, SingleFilterComparesTheFrameBufferLayout) {
    // Standard 0x2A5: ACR0 = 0x54 (bits 10..3), ACR1 bits 7..5 = 0b101.
    // Extended 0x12345678: ACR0..2 = 0x91 0xA2 0xB3, ACR3 bits 7..3 = 0b11000.
    const FilterCase cases[] = {
        {"std exact", Std(0x2A5, 2, {0x11, 0x22}), Le(0x54, 0xA0, 0x11, 0x22), Le(0, 0x0F, 0, 0), true},
        {"std id bit 0 differs", Std(0x2A4, 2, {0x11, 0x22}), Le(0x54, 0xA0, 0x11, 0x22), Le(0, 0x0F, 0, 0),
         false},
        {"std id bit 0 don't care", Std(0x2A4, 2, {0x11, 0x22}), Le(0x54, 0xA0, 0x11, 0x22),
         Le(0, 0x2F, 0, 0), true},
        {"std id bit 0 masked in the wrong place", Std(0x2A4, 2, {0x11, 0x22}), Le(0x54, 0xA0, 0x11, 0x22),
         Le(0, 0x01, 0, 0), false},
        {"std id bit 10 differs", Std(0x6A5, 2, {0x11, 0x22}), Le(0x54, 0xA0, 0x11, 0x22), Le(0, 0x0F, 0, 0),
         false},
        {"std ACR1 bits 3..0 unused", Std(0x2A5, 2, {0x11, 0x22}), Le(0x54, 0xAF, 0x11, 0x22), Le(0, 0, 0, 0),
         true},
        {"std RTR differs", StdRemote(0x2A5, 0), Le(0x54, 0xA0, 0, 0), Le(0, 0x0F, 0xFF, 0xFF), false},
        {"std RTR matches", StdRemote(0x2A5, 0), Le(0x54, 0xB0, 0, 0), Le(0, 0x0F, 0xFF, 0xFF), true},
        {"std RTR don't care", StdRemote(0x2A5, 0), Le(0x54, 0xA0, 0, 0), Le(0, 0x1F, 0xFF, 0xFF), true},
        {"std first data byte differs", Std(0x2A5, 2, {0x10, 0x22}), Le(0x54, 0xA0, 0x11, 0x22),
         Le(0, 0x0F, 0, 0), false},
        {"std second data byte differs", Std(0x2A5, 2, {0x11, 0x23}), Le(0x54, 0xA0, 0x11, 0x22),
         Le(0, 0x0F, 0, 0), false},
        {"std data bytes don't care", Std(0x2A5, 2, {0x10, 0x23}), Le(0x54, 0xA0, 0x11, 0x22),
         Le(0, 0x0F, 0xFF, 0xFF), true},
        {"std data nibble don't care", Std(0x2A5, 2, {0x1E, 0x22}), Le(0x54, 0xA0, 0x11, 0x22),
         Le(0, 0x0F, 0x0F, 0x00), true},
        {"std absent data bytes are not compared", Std(0x2A5, 1, {0x11}), Le(0x54, 0xA0, 0x11, 0x99),
         Le(0, 0x0F, 0, 0), true},
        {"std remote frame: no data compared", StdRemote(0x2A5, 2), Le(0x54, 0xB0, 0x77, 0x99),
         Le(0, 0x0F, 0, 0), true},
        {"ext exact", Ext(0x12345678, 0), Le(0x91, 0xA2, 0xB3, 0xC0), Le(0, 0, 0, 0x03), true},
        {"ext id bit 0 differs", Ext(0x12345679, 0), Le(0x91, 0xA2, 0xB3, 0xC0), Le(0, 0, 0, 0x03), false},
        {"ext id bit 0 don't care", Ext(0x12345679, 0), Le(0x91, 0xA2, 0xB3, 0xC0), Le(0, 0, 0, 0x0B), true},
        {"ext id bit 28 differs", Ext(0x02345678, 0), Le(0x91, 0xA2, 0xB3, 0xC0), Le(0, 0, 0, 0x03), false},
        {"ext RTR differs", ExtRemote(0x12345678, 0), Le(0x91, 0xA2, 0xB3, 0xC0), Le(0, 0, 0, 0x03), false},
        {"ext RTR matches", ExtRemote(0x12345678, 0), Le(0x91, 0xA2, 0xB3, 0xC4), Le(0, 0, 0, 0x03), true},
        {"ext ACR3 bits 1..0 unused", Ext(0x12345678, 0), Le(0x91, 0xA2, 0xB3, 0xC3), Le(0, 0, 0, 0), true},
        {"ext data not compared", Ext(0x12345678, 2, {1, 2}), Le(0x91, 0xA2, 0xB3, 0xC0), Le(0, 0, 0, 0x03),
         true},
        {"everything don't care", Ext(0x0ABCDEF1, 8), Le(0, 0, 0, 0), AcceptAll, true},
        {"std frame against an extended code", Std(0x2A5, 0), Le(0x91, 0xA2, 0xB3, 0xC0),
         Le(0, 0, 0xFF, 0xFF), false},
    };
    for (const auto& tc : cases) {
        Sja1000 c;
        Configure(c, MOD_AFM, tc.acr, tc.amr);
        EXPECT_EQ(c.InjectFrame(tc.frame), tc.accepted) << tc.name;
        EXPECT_EQ(c.Read8(RMC), tc.accepted ? 1 : 0) << tc.name;
    }
}

TEST(Sja1000Filter, DualFilterAcceptsWhatEitherHalfAccepts) {
    // Filter 1: ACR0, ACR1 (id bits 2..0, RTR, first data byte's high nibble), ACR3
    // bits 3..0 (its low nibble). Filter 2: ACR2, ACR3 bits 7..4. Extended frames:
    // identifier bits 28..13 against ACR0/ACR1 or ACR2/ACR3.
    const FilterCase cases[] = {
        {"std first filter with data", Std(0x2A5, 1, {0x3C}), Le(0x54, 0xA3, 0x00, 0x0C), Le(0, 0, 0, 0xF0),
         true},
        {"std first filter data differs", Std(0x2A5, 1, {0x3D}), Le(0x54, 0xA3, 0x00, 0x0C),
         Le(0, 0, 0, 0xF0), false},
        {"std second filter", Std(0x2A5, 1, {0x3D}), Le(0x54, 0xA3, 0x54, 0xAC), Le(0, 0, 0, 0), true},
        {"std neither", Std(0x2A6, 0), Le(0x54, 0xA0, 0x54, 0xA0), Le(0, 0, 0, 0), false},
        {"ext first filter", Ext(0x12345678, 0), Le(0x91, 0xA2, 0x00, 0x00), Le(0, 0, 0, 0), true},
        {"ext second filter", Ext(0x12345678, 0), Le(0x00, 0x00, 0x91, 0xA2), Le(0, 0, 0, 0), true},
        {"ext low bits not compared", Ext(0x12345FFF, 0), Le(0x91, 0xA2, 0x00, 0x00), Le(0, 0, 0, 0), true},
        {"ext neither", Ext(0x12345678, 0), Le(0x91, 0xA3, 0x90, 0xA2), Le(0, 0, 0, 0), false},
    };
    for (const auto& tc : cases) {
        Sja1000 c;
        Configure(c, 0, tc.acr, tc.amr);
        EXPECT_EQ(c.InjectFrame(tc.frame), tc.accepted) << tc.name;
    }
}

// ---- Transmission -------------------------------------------------------------------

TEST(Sja1000Transmit, TheBufferIsLockedFromRequestToCompletion) {
    Sja1000 c;
    Configure(c);
    c.Write8(IER, IER_TIE);
    WriteImage(c, {0x08, 0xCF, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(c.Read8(SR), 0x0C);
    EXPECT_EQ(c.PendingTransmission(), nullptr);

    c.Write8(CMR, CMR_TR);
    EXPECT_EQ(c.Read8(SR) & (SR_TBS | SR_TCS), 0) << "locked, not complete";
    ASSERT_NE(c.PendingTransmission(), nullptr);
    EXPECT_EQ(*c.PendingTransmission(), Std(0x678, 8, {1, 2, 3, 4, 5, 6, 7, 8}));

    c.Write8(FRAME_BUFFER, 0x88);  // lost without a word
    c.Write8(FRAME_BUFFER + 3, 0x99);
    EXPECT_EQ(c.Read8(TX_BUFFER), 0x08);
    EXPECT_EQ(c.Read8(TX_BUFFER + 3), 1);
    EXPECT_EQ(*c.PendingTransmission(), Std(0x678, 8, {1, 2, 3, 4, 5, 6, 7, 8}));

    c.TransmissionDone(true);
    EXPECT_EQ(c.Read8(SR) & (SR_TBS | SR_TCS), SR_TBS | SR_TCS);
    EXPECT_EQ(c.Read8(IR), IR_TI);
    EXPECT_EQ(c.PendingTransmission(), nullptr);
    c.Write8(FRAME_BUFFER, 0x88);
    EXPECT_EQ(c.Read8(TX_BUFFER), 0x88) << "writable again once released";
}

TEST(Sja1000Transmit, TheTransmitImageBecomesTheFrameOnTheWire) {
    struct Case {
        std::vector<uint8_t> image;
        CanFrame frame;
    };
    const Case cases[] = {
        {{0x40, 0xFF, 0xF0}, StdRemote(0x7FF, 0)},
        {{0x88, 0xFF, 0xFF, 0xFF, 0xF8, 1, 2, 3, 4, 5, 6, 7, 8},
         Ext(0x1FFFFFFF, 8, {1, 2, 3, 4, 5, 6, 7, 8})},
        {{0xC2, 0x91, 0xA2, 0xB3, 0xC4, 0xEE, 0xEE}, ExtRemote(0x12345678, 2)},
        {{0x0A, 0x24, 0x60, 9, 8, 7, 6, 5, 4, 3, 2}, Std(0x123, 10, {9, 8, 7, 6, 5, 4, 3, 2})},
    };
    for (const auto& tc : cases) {
        Sja1000 c;
        Configure(c);
        for (size_t i = 0; i < tc.image.size(); ++i) {
            c.Write8(FRAME_BUFFER + static_cast<uint32_t>(i), tc.image[i]);
        }
        c.Write8(CMR, CMR_TR);
        ASSERT_NE(c.PendingTransmission(), nullptr);
        EXPECT_EQ(*c.PendingTransmission(), tc.frame);
    }
}

TEST(Sja1000Transmit, SingleShotAbortAndSelfReception) {
    {
        Sja1000 c;
        Configure(c);
        WriteImage(c, {0x00, 0x00, 0x20});
        c.Write8(CMR, CMR_TR | CMR_AT);
        c.TransmissionDone(false);
        EXPECT_EQ(c.Read8(SR) & (SR_TBS | SR_TCS), SR_TBS)
            << "single shot: one attempt, released, not complete";
    }
    {
        Sja1000 c;
        Configure(c);
        WriteImage(c, {0x00, 0x00, 0x20});
        c.Write8(CMR, CMR_TR);
        c.Write8(CMR, CMR_AT);
        EXPECT_EQ(c.PendingTransmission(), nullptr);
        EXPECT_EQ(c.Read8(SR) & (SR_TBS | SR_TCS), SR_TBS) << "aborted: released, not complete";
    }
    {
        Sja1000 c;
        Configure(c, MOD_AFM | MOD_STM);
        WriteImage(c, {0x01, 0x00, 0x20, 0x42});
        c.Write8(CMR, CMR_SRR);
        c.TransmissionDone(false);  // self test: no acknowledgement needed
        EXPECT_EQ(c.Read8(SR) & (SR_TBS | SR_TCS | SR_RBS), SR_TBS | SR_TCS | SR_RBS);
        ASSERT_EQ(c.FifoFrames().size(), 1U);
        EXPECT_EQ(c.FifoFrames()[0], Std(0x001, 1, {0x42}));
        EXPECT_EQ(c.TransmitErrorCount(), 0);
    }
}

TEST(Sja1000Transmit, ListenOnlyNeitherSendsNorAcknowledgesButReceives) {
    Sja1000 c;
    Configure(c, MOD_AFM | MOD_LOM);
    WriteImage(c, {0x00, 0x00, 0x20});
    c.Write8(CMR, CMR_TR);
    EXPECT_EQ(c.PendingTransmission(), nullptr);
    EXPECT_FALSE(c.Acknowledges());
    EXPECT_TRUE(c.InjectFrame(Std(0x5, 0)));
}

TEST(Sja1000Transmit, EnteringResetModeDropsAPendingRequest) {
    Sja1000 c;
    Configure(c);
    WriteImage(c, {0x00, 0x00, 0x20});
    c.Write8(CMR, CMR_TR);
    ASSERT_TRUE(c.TransmissionPending());
    c.Write8(MOD, MOD_RM | MOD_AFM);
    EXPECT_FALSE(c.TransmissionPending());
    EXPECT_EQ(c.Read8(SR) & (SR_TBS | SR_TCS), SR_TBS);
    c.Write8(MOD, MOD_AFM);
    EXPECT_EQ(c.PendingTransmission(), nullptr);
}

// ---- Node timing --------------------------------------------------------------------

TEST(Sja1000Node, BitPeriodComesFromTheTimingRegistersAtSixteenMegahertz) {
    struct Case {
        uint8_t btr0;
        uint8_t btr1;
        sim::Nanos bitPeriod;
    };
    const Case cases[] = {
        {0x00, 0x14, 1'000},   {0x00, 0x16, 1'250}, {0x00, 0x1C, 2'000},   {0x03, 0x1C, 8'000},
        {0x31, 0x1C, 100'000}, {0x00, 0x00, 375},   {0xFF, 0xFF, 200'000}, {0xC0, 0x94, 1'000},
    };
    for (const auto& tc : cases) {
        Sja1000 c;
        Configure(c, MOD_AFM, 0, AcceptAll, tc.btr0, tc.btr1);
        EXPECT_EQ(c.BitPeriod(), tc.bitPeriod) << int{tc.btr0} << " " << int{tc.btr1};
        c.Write8(MOD, MOD_RM | MOD_AFM);
        EXPECT_EQ(c.BitPeriod(), 0U);
        EXPECT_FALSE(c.Acknowledges());
    }
}

// ---- Stuck registers ----------------------------------------------------------------

TEST(Sja1000Faults, AStuckRegisterIgnoresWritesAndMayReadAFixedValue) {
    Sja1000 c;
    c.Write8(CDR, CDR_PELICAN);
    c.Write8(BTR0, 0x11);
    c.StickRegister(BTR0);
    c.Write8(BTR0, 0x22);
    EXPECT_EQ(c.Read8(BTR0), 0x11);

    c.StickRegister(MOD, MOD_RM);
    c.Write8(MOD, MOD_AFM);
    EXPECT_EQ(c.Read8(MOD), MOD_RM);
    EXPECT_TRUE(c.InResetMode()) << "the write never reached the chip";
    c.StickRegister(CDR, 0x00);
    EXPECT_EQ(c.Read8(CDR), 0x00);
    EXPECT_EQ(c.Peek(CDR), CDR_PELICAN) << "peek shows the chip";

    c.UnstickRegister(MOD);
    c.Write8(MOD, MOD_AFM);
    EXPECT_FALSE(c.InResetMode());
    c.UnstickAll();
    c.Write8(MOD, MOD_RM);
    c.Write8(BTR0, 0x22);
    EXPECT_EQ(c.Read8(BTR0), 0x22);
    EXPECT_EQ(c.Read8(CDR), CDR_PELICAN);
}

// ---- On a bus segment ---------------------------------------------------------------

class Sja1000OnBus : public ::testing::Test {
  protected:
    ~Sja1000OnBus() override {
        a.ConnectTo(nullptr);
        b.ConnectTo(nullptr);
    }

    sim::Machine machine;
    sim::CanBus bus{machine, "segment"};
    Sja1000 a;
    Sja1000 b;
};

TEST_F(Sja1000OnBus, AFrameGoesFromOneControllerToTheOther) {
    Configure(a);
    Configure(b);
    b.Write8(IER, IER_RIE);
    a.ConnectTo(&bus);
    b.ConnectTo(&bus);
    WriteImage(a, {0x02, 0x24, 0x60, 0xAB, 0xCD});
    a.Write8(CMR, CMR_TR);
    machine.Advance(1'000'000);

    EXPECT_EQ(a.Read8(SR) & (SR_TBS | SR_TCS), SR_TBS | SR_TCS);
    EXPECT_EQ(a.Read8(RMC), 0) << "a transmitter does not receive its own frame";
    ASSERT_EQ(b.FifoFrames().size(), 1U);
    EXPECT_EQ(b.FifoFrames()[0], Std(0x123, 2, {0xAB, 0xCD}));
    EXPECT_TRUE(b.InterruptOutputActive());
    EXPECT_EQ(bus.FramesSent(), 1U);
}

TEST_F(Sja1000OnBus, AReceiverAcknowledgesFramesItsFilterRejects) {
    Configure(a);
    Configure(b, MOD_AFM, Le(0xFF, 0xE0, 0, 0), Le(0, 0, 0xFF, 0xFF));  // only 0x7FF
    a.ConnectTo(&bus);
    b.ConnectTo(&bus);
    WriteImage(a, {0x00, 0x24, 0x60});
    a.Write8(CMR, CMR_TR);
    machine.Advance(1'000'000);
    EXPECT_EQ(a.Read8(SR) & SR_TCS, SR_TCS);
    EXPECT_EQ(b.Read8(RMC), 0);
}

TEST_F(Sja1000OnBus, UnacknowledgedAttemptsRaiseTheErrorCounterToPassiveAndNoFurther) {
    Configure(a);
    a.Write8(IER, IER_EIE | IER_EPIE | IER_BEIE);
    a.ConnectTo(&bus);
    WriteImage(a, {0x00, 0x00, 0x20});
    const sim::Nanos attemptNs = sim::CanBus::AckErrorBits(Std(0x001, 0)) * 1000;
    a.Write8(CMR, CMR_TR);
    for (int attempt = 1; attempt <= 12; ++attempt) {
        machine.Advance(attemptNs);
        ASSERT_EQ(a.TransmitErrorCount(), 8 * attempt);
    }
    EXPECT_EQ(a.Read8(SR) & SR_ES, SR_ES) << "96 reaches the warning limit";
    EXPECT_EQ(a.Read8(IR), IR_EI | IR_BEI) << "one bus error interrupt until ECC is read";
    EXPECT_EQ(a.Read8(ECC), ECC_ACK_ERROR);
    machine.Advance(4 * attemptNs);
    EXPECT_EQ(a.TransmitErrorCount(), 128);
    EXPECT_EQ(a.Read8(IR), IR_EPI | IR_BEI) << "error passive reached";
    machine.Advance(84 * attemptNs);
    EXPECT_EQ(a.Read8(TXERR), 128) << "an error-passive transmitter does not count a missing ACK";
    EXPECT_EQ(a.Read8(SR) & (SR_TCS | SR_TBS | SR_BS), 0) << "never complete, never bus-off";
    EXPECT_NE(a.PendingTransmission(), nullptr) << "it keeps retrying";

    Configure(b);
    b.ConnectTo(&bus);
    machine.Advance(3 * attemptNs);
    EXPECT_EQ(a.TransmitErrorCount(), 127);
    EXPECT_EQ(a.Read8(IR) & IR_EPI, IR_EPI) << "back to error active";
    EXPECT_EQ(a.Read8(SR) & SR_TCS, SR_TCS);
}

TEST_F(Sja1000OnBus, AloneOnTheBusItRetriesForeverAtErrorPassive) {
    Configure(a);
    Configure(b, MOD_AFM, 0, AcceptAll, 0x01, Btr1OneMbit);  // another bit rate: no help
    a.ConnectTo(&bus);
    b.ConnectTo(&bus);
    WriteImage(a, {0x00, 0x24, 0x60});
    a.Write8(CMR, CMR_TR);
    machine.Advance(50'000'000);
    EXPECT_EQ(a.TransmitErrorCount(), 128);
    EXPECT_EQ(a.Read8(SR) & (SR_TCS | SR_TBS | SR_BS), 0);
    EXPECT_GT(bus.AckErrors(), 100U);
    EXPECT_EQ(b.Read8(RMC), 0);
}

}  // namespace
}  // namespace vorntest
