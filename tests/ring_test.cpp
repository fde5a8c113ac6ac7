// The receive ring: push with the drop of the oldest frame, pop, count, clear.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/rx_ring.h"
#include "tests/transfer_bench.h"

namespace vorntest {
namespace {

using vorncan::RingPos;

class RingTest : public ActiveBoardTest {
  protected:
    void SetUp() override {
        ActiveBoardTest::SetUp();
        ForceRingMode(1);
    }

    // A frame written into a slot the way the routine fills one.
    CanPacket& PutSlot(uint16_t index, uint32_t id, uint8_t rtr = 0, uint8_t length = 8) {
        CanPacket& slot = e().rxRing[1][index];
        slot.extended = 0;
        slot.id = id;
        slot.rtr = rtr;
        slot.length = length;
        for (uint8_t i = 0; i < 8; ++i) {
            slot.data[i] = static_cast<uint8_t>(id + i);
        }
        slot.timestamp = 0x1'0000'0000ULL * id + 7;
        return slot;
    }
};

// ---- Count ------------------------------------------------------------------------------

struct CountRow {
    uint16_t ringIn;
    uint16_t ringOut;
    uint16_t count;
};

class RingCountTest : public RingTest, public ::testing::WithParamInterface<CountRow> {};

TEST_P(RingCountTest, CountsFramesBetweenTheIndicesWithoutTouchingTheController) {
    const CountRow& row = GetParam();
    SetRing(1, row.ringIn, row.ringOut);
    const uint64_t accesses = machine().TotalAccesses();
    EXPECT_EQ(CAN_RxMsgCount(0, 1), row.count);
    EXPECT_EQ(machine().TotalAccesses(), accesses);
}

INSTANTIATE_TEST_SUITE_P(Rows, RingCountTest,
                         ::testing::Values(CountRow{5, 990, 15}, CountRow{990, 5, 985}, CountRow{999, 0, 999},
                                           CountRow{0, 1, 999}, CountRow{500, 500, 0}, CountRow{0, 999, 1}));

// ---- Push -------------------------------------------------------------------------------

struct PushRow {
    uint16_t ringIn;
    uint16_t ringOut;
    uint16_t nextIn;
    uint16_t nextOut;
    uint32_t dropped;
};

class RingPushTest : public RingTest, public ::testing::WithParamInterface<PushRow> {};

TEST_P(RingPushTest, AdvancesRingInAndDropsTheOldestOfAFullRing) {
    const PushRow& row = GetParam();
    SetRing(1, row.ringIn, row.ringOut);
    PutSlot(row.ringIn, 0x123);
    vorncan::PublishRxFrame(e(), 1, vorncan::LoadRingPos(e(), 1), row.ringIn);
    EXPECT_EQ(Ring(1).ringIn, row.nextIn);
    EXPECT_EQ(Ring(1).ringOut, row.nextOut);
    EXPECT_EQ(e().ringDropped[1], row.dropped);
    EXPECT_EQ(e().rxRing[1][row.ringIn].id, 0x123U) << "the frame stays in the slot it was written to";
}

INSTANTIATE_TEST_SUITE_P(Rows, RingPushTest,
                         ::testing::Values(PushRow{0, 0, 1, 0, 0},        // empty ring
                                           PushRow{999, 5, 0, 5, 0},      // ringIn wraps
                                           PushRow{999, 0, 0, 1, 1},      // wraps onto a full ring
                                           PushRow{998, 999, 999, 0, 1},  // ringOut wraps on the drop
                                           PushRow{4, 5, 5, 6, 1}));

TEST_F(RingTest, PushInFlightWhenAClearLandsPublishesOnlyItsOwnFrameAtSlotZero) {
    SetRing(1, 10, 4);
    // The routine has read the position and filled slot 10 ...
    const uint64_t seen = vorncan::LoadRingPos(e(), 1);
    PutSlot(10, 0x321);
    // ... a client clears the ring meanwhile ...
    ASSERT_EQ(CAN_ClearSoftBuffer(0, 1), CAN_Success);
    // ... and the routine publishes: none of the cleared frames may come back.
    vorncan::PublishRxFrame(e(), 1, seen, 10);
    EXPECT_EQ(Ring(1).ringIn, 1);
    EXPECT_EQ(Ring(1).ringOut, 0);
    CanPacket got = Filled(0);
    ASSERT_EQ(CAN_ReceiveMsg(0, 1, &got), CAN_Success);
    EXPECT_EQ(got.id, 0x321U);
    EXPECT_EQ(got.timestamp, 0x1'0000'0000ULL * 0x321 + 7);
    EXPECT_EQ(CAN_ReceiveMsg(0, 1, &got), CAN_RxEmpty);
}

// A carried frame brings along only what its push wrote: a remote frame no data bytes,
// a data frame its length of them. The rest of slot 0 keeps what slot 0 held.
TEST_F(RingTest, PushCarriedByAClearWritesOnlyItsOwnBytesIntoSlotZero) {
    struct Pushed {
        uint8_t rtr;
        uint8_t length;
    };
    for (const Pushed pushed : {Pushed{1, 3}, Pushed{0, 2}}) {
        SCOPED_TRACE(pushed.rtr != 0 ? "remote frame" : "data frame");
        SetRing(1, 10, 4);
        PutSlot(0, 0x40);  // an earlier frame left 0x40..0x47 in slot 0
        const uint64_t seen = vorncan::LoadRingPos(e(), 1);
        PutSlot(10, 0x320, pushed.rtr, pushed.length);  // slot 10's other bytes: leftovers 0x20..
        ASSERT_EQ(CAN_ClearSoftBuffer(0, 1), CAN_Success);
        vorncan::PublishRxFrame(e(), 1, seen, 10);

        const CanPacket& slot = e().rxRing[1][0];
        EXPECT_EQ(slot.id, 0x320U);
        EXPECT_EQ(slot.rtr, pushed.rtr);
        EXPECT_EQ(slot.length, pushed.length);
        const uint8_t carried = pushed.rtr != 0 ? 0 : pushed.length;
        for (uint8_t i = 0; i < 8; ++i) {
            EXPECT_EQ(slot.data[i], i < carried ? 0x20 + i : 0x40 + i) << "data byte " << int{i};
        }
    }
}

// A full ring reached through the routine: port 1 sends, port 2 takes every frame by
// interrupt and nobody pops.
class RingFillTest : public BusBoardTest {};

TEST_F(RingFillTest, ThousandFramesWithoutAPopLeave999WithTheSecondFirst) {
    ASSERT_EQ(CAN_ConfigWithoutStruct(0, 1, 0, AcceptAll, OneMbitRow, 0, 0), CAN_Success);
    ASSERT_EQ(CAN_ConfigWithoutStruct(0, 2, 0, AcceptAll, OneMbitRow, 0, 0), CAN_Success);
    ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
    ASSERT_EQ(CAN_EnableRxIrq(0, 2), CAN_Success);
    for (uint32_t n = 0; n < 1000; ++n) {
        const CanPacket packet = Packet(1, n, 0, 1, static_cast<uint8_t>(n));
        ASSERT_EQ(CAN_SendMsg(0, 1, &packet), CAN_Success) << "frame " << n;
    }
    EXPECT_EQ(CAN_RxMsgCount(0, 2), 999);
    EXPECT_EQ(e().ringDropped[2], 1U);
    const RingPos pos = Ring(2);
    EXPECT_EQ(pos.ringIn, 0);
    EXPECT_EQ(pos.ringOut, 1);
    for (uint32_t n = 1; n < 1000; ++n) {
        CanPacket got = Filled(0);
        ASSERT_EQ(CAN_ReceiveMsg(0, 2, &got), CAN_Success);
        ASSERT_EQ(got.id, n);
    }
    CanPacket none = Filled(0);
    EXPECT_EQ(CAN_ReceiveMsg(0, 2, &none), CAN_RxEmpty);
}

// Every clear starts the ring again at slot 0, wherever its indices stood, even with
// nothing in it: the next frame goes into slot 0. A remote frame stores no data bytes,
// so what a receive hands back shows the slot it landed in: slot 0's earlier bytes.
TEST_F(RingFillTest, AClearOfAnEmptyRingSendsTheNextFrameToSlotZero) {
    struct ClearCase {
        const char* name;
        uint16_t (*clear)();
    };
    const ClearCase cases[] = {
        {"CAN_ClearSoftBuffer", [] { return CAN_ClearSoftBuffer(0, 2); }},
        {"CAN_ConfigWithoutStruct of a ready port", [] { return Configure(2); }},
        {"CAN_Reset, then the configuration's own CAN_Init",
         [] {
             const uint16_t code = CAN_Reset(0, 2);
             return code != CAN_Success ? code : Configure(2);
         }},
    };
    ASSERT_EQ(Configure(1), CAN_Success);
    ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
    for (const ClearCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Configure(2), CAN_Success);
        ASSERT_EQ(CAN_EnableRxIrq(0, 2), CAN_Success);
        // Five data frames through the routine into slots 0 to 4, all taken: the ring
        // is empty at (5, 5), slot 0 holding 0xA0..0xA7 and slot 5 never written.
        for (uint8_t n = 0; n < 5; ++n) {
            const CanPacket packet = Packet(0, 0x100U + n, 0, 8, static_cast<uint8_t>(0xA0 + 0x10 * n));
            ASSERT_EQ(CAN_SendMsg(0, 1, &packet), CAN_Success);
        }
        for (uint8_t n = 0; n < 5; ++n) {
            CanPacket got = Filled(0);
            ASSERT_EQ(CAN_ReceiveMsg(0, 2, &got), CAN_Success);
            ASSERT_EQ(got.id, 0x100U + n);
        }
        ASSERT_EQ(CAN_RxMsgCount(0, 2), 0);

        ASSERT_EQ(c.clear(), CAN_Success);
        ASSERT_EQ(CAN_EnableRxIrq(0, 2), CAN_Success);
        const CanPacket remote = Packet(0, 0x2A5, 1, 8);
        ASSERT_EQ(CAN_SendMsg(0, 1, &remote), CAN_Success);

        ASSERT_EQ(CAN_RxMsgCount(0, 2), 1);
        CanPacket got = Filled(0xEE);
        ASSERT_EQ(CAN_ReceiveMsg(0, 2, &got), CAN_Success);
        EXPECT_EQ(got.id, 0x2A5U);
        EXPECT_EQ(got.rtr, 1);
        EXPECT_EQ(got.length, 8);
        for (uint8_t i = 0; i < 8; ++i) {
            EXPECT_EQ(got.data[i], 0xA0 + i)
                << "data byte " << int{i} << ": slot 0's, where the frame belongs";
        }
        // Slot 0 now holds the remote frame; the next case starts from a clean slot 0.
        ASSERT_EQ(CAN_ClearSoftBuffer(0, 2), CAN_Success);
    }
}

// ---- Pop --------------------------------------------------------------------------------

TEST_F(RingTest, PopAt999WrapsRingOutToZero) {
    SetRing(1, 0, 999);
    PutSlot(999, 0x2AB);
    const uint64_t accesses = machine().TotalAccesses();
    uint8_t extended = 9;
    uint32_t id = 0;
    uint8_t rtr = 9;
    uint8_t length = 0;
    uint8_t data[8] = {};
    uint32_t high = 0;
    uint32_t low = 0;
    ASSERT_EQ(CAN_ReceiveWithoutStruct(0, 1, &extended, &id, &rtr, &length, data, &high, &low), CAN_Success);
    EXPECT_EQ(extended, 0);
    EXPECT_EQ(id, 0x2ABU);
    EXPECT_EQ(rtr, 0);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(data[7], static_cast<uint8_t>(0x2AB + 7));
    EXPECT_EQ(high, 0x2ABU);
    EXPECT_EQ(low, 7U);
    EXPECT_EQ(Ring(1).ringOut, 0);
    EXPECT_EQ(Ring(1).ringIn, 0);
    EXPECT_EQ(machine().TotalAccesses(), accesses) << "a pop touches no register";
}

TEST_F(RingTest, EmptyRingGives18AndWritesNoOutput) {
    SetRing(1, 321, 321);
    uint8_t extended = 0xAA;
    uint32_t id = 0xAAAAAAAA;
    uint8_t rtr = 0xAA;
    uint8_t length = 0xAA;
    uint8_t data[8];
    std::memset(data, 0xAA, sizeof data);
    uint32_t high = 0xAAAAAAAA;
    uint32_t low = 0xAAAAAAAA;
    EXPECT_EQ(CAN_ReceiveWithoutStruct(0, 1, &extended, &id, &rtr, &length, data, &high, &low), CAN_RxEmpty);
    EXPECT_EQ(extended, 0xAA);
    EXPECT_EQ(id, 0xAAAAAAAAU);
    EXPECT_EQ(rtr, 0xAA);
    EXPECT_EQ(length, 0xAA);
    EXPECT_EQ(high, 0xAAAAAAAAU);
    EXPECT_EQ(low, 0xAAAAAAAAU);
    for (const uint8_t byte : data) {
        EXPECT_EQ(byte, 0xAA);
    }

    const CanPacket before = Filled(0x5C);
    CanPacket packet = before;
    EXPECT_EQ(CAN_ReceiveMsg(0, 1, &packet), CAN_RxEmpty);
    EXPECT_EQ(std::memcmp(&packet, &before, sizeof packet), 0);
    EXPECT_EQ(Ring(1).ringOut, 321);
}

TEST_F(RingTest, RemoteFrameFromTheRingCarriesTheSlotsEarlierBytes) {
    SetRing(1, 1, 0);
    PutSlot(0, 0x40);  // an earlier data frame left 0x40..0x47 in the slot
    e().rxRing[1][0].rtr = 1;
    e().rxRing[1][0].length = 3;
    CanPacket packet = Filled(0xEE);
    ASSERT_EQ(CAN_ReceiveMsg(0, 1, &packet), CAN_Success);
    EXPECT_EQ(packet.rtr, 1);
    EXPECT_EQ(packet.length, 3);
    EXPECT_EQ(packet.data[0], 0x40);
    EXPECT_EQ(packet.data[2], 0x42);
    EXPECT_EQ(packet.data[3], 0xEE) << "bytes beyond the length stay the caller's";
    EXPECT_EQ(packet.data[7], 0xEE);
}

// ---- Clear ------------------------------------------------------------------------------

TEST_F(RingTest, ClearEmptiesBothIndicesAndCountsWhatItEmptied) {
    PutSlot(2, 0x77);
    e().lastStamp[1] = 4242;
    SetRing(1, 7, 2);
    ASSERT_EQ(CAN_ClearSoftBuffer(0, 1), CAN_Success);
    EXPECT_EQ(Ring(1).ringIn, 0);
    EXPECT_EQ(Ring(1).ringOut, 0);
    EXPECT_EQ(e().ringCleared[1], 5U);
    EXPECT_EQ(e().lastStamp[1], 4242U) << "a clear keeps the port's last stamp";
    EXPECT_EQ(e().rxRing[1][2].id, 0x77U) << "a clear leaves the slots as they are";

    SetRing(1, 3, 990);
    ASSERT_EQ(CAN_ClearSoftBuffer(0, 1), CAN_Success);
    EXPECT_EQ(e().ringCleared[1], 5U + 13U);
    ASSERT_EQ(CAN_ClearSoftBuffer(0, 1), CAN_Success);
    EXPECT_EQ(e().ringCleared[1], 18U) << "an empty ring adds nothing";
    EXPECT_EQ(e().ringCleared[2], 0U);
}

// A ring already at (0, 0) is left alone, tag and all, so a client clearing it over and
// over never makes the routine's swap fail; an empty ring anywhere else is moved to
// (0, 0) like a full one, counting nothing.
TEST_F(RingTest, ClearSkipsTheSwapOnlyForARingAlreadyAtZero) {
    SetRing(1, 0, 0);
    const uint64_t word = e().ringPos[1];
    ASSERT_EQ(CAN_ClearSoftBuffer(0, 1), CAN_Success);
    EXPECT_EQ(e().ringPos[1], word);

    SetRing(1, 500, 500);
    const uint32_t tag = Ring(1).tag;
    ASSERT_EQ(CAN_ClearSoftBuffer(0, 1), CAN_Success);
    EXPECT_EQ(Ring(1).ringIn, 0);
    EXPECT_EQ(Ring(1).ringOut, 0);
    EXPECT_EQ(Ring(1).tag, tag + 1);
    EXPECT_EQ(e().ringCleared[1], 0U);
}

}  // namespace
}  // namespace vorntest
