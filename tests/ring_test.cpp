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

// An empty ring has nothing to clear: the clear leaves its word alone, tag and all, so
// a client clearing an empty ring over and over never makes the routine's swap fail.
TEST_F(RingTest, ClearOfAnEmptyRingLeavesItsWordAlone) {
    for (const uint16_t at : {uint16_t{0}, uint16_t{500}}) {
        SetRing(1, at, at);
        const uint64_t word = e().ringPos[1];
        ASSERT_EQ(CAN_ClearSoftBuffer(0, 1), CAN_Success);
        EXPECT_EQ(e().ringPos[1], word) << "ring empty at " << at;
    }
}

}  // namespace
}  // namespace vorntest
