// The simulated platform's translation and mapping take only the values that reach a
// register window: an address in the space it lies in, mapped not cached. A driver that
// asks otherwise sees the call fail, so a wrong argument cannot pass unnoticed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtx.h"
#include "tests/fixture.h"

namespace vorntest {
namespace {

class HostPlatformTest : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        board_ = AddBoard(0, 1, 0);
        machine().SetBusFaultHandler([this](const std::string& message) { faults_.push_back(message); });
    }

    uint32_t Bar(int n) const { return board_->Bars()[static_cast<size_t>(n)]; }

    struct Translation {
        int32_t result;
        uint32_t space;
        uint64_t address;
    };
    static Translation Translate(uint64_t busAddress, uint32_t space) {
        Translation t{0, space, 0};
        t.result = RtTranslateBusAddress(RtPciBus, 0, busAddress, &t.space, &t.address);
        return t;
    }

    std::shared_ptr<sim::Board> board_;
    std::vector<std::string> faults_;
};

TEST_F(HostPlatformTest, TranslationTakesTheAddressInTheSpaceItIsAskedIn) {
    const uint32_t memory = Bar(0);      // the bridge's registers
    const uint32_t io = Bar(1) & ~0x3U;  // their I/O-mapped copy
    struct Row {
        const char* name;
        uint64_t address;
        uint32_t askedSpace;
        int32_t result;
        uint32_t space;  // as it comes back, on success
    };
    const Row rows[] = {
        {"memory window asked as memory", memory, 0, 1, 0},
        {"I/O window asked as memory comes back as I/O", io, 0, 1, 1},
        {"I/O window asked as I/O", io, 1, 1, 1},
        {"memory window asked as I/O", memory, 1, 0, 0},
        {"address nobody decodes asked as I/O", 0x1234, 1, 0, 0},
        {"no such address space", memory, 2, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Translation t = Translate(row.address, row.askedSpace);
        EXPECT_EQ(t.result, row.result);
        if (row.result != 0) {
            EXPECT_EQ(t.space, row.space);
            EXPECT_EQ(t.address, row.address);
        }
    }
}

TEST_F(HostPlatformTest, RegisterWindowMappedAnyWayButNotCachedIsABusFault) {
    EXPECT_NE(RtMapMemory(Bar(0), 128, RtMmNonCached), nullptr);
    EXPECT_TRUE(faults_.empty());
    for (const uint32_t cacheType : {1U, 2U}) {
        SCOPED_TRACE(cacheType);
        faults_.clear();
        const uint32_t mappings = machine().LiveMappings();
        EXPECT_EQ(RtMapMemory(Bar(2), 512, cacheType), nullptr);
        EXPECT_EQ(machine().LiveMappings(), mappings) << "nothing was mapped";
        ASSERT_EQ(faults_.size(), 1U);
        EXPECT_NE(faults_[0].find("cache type " + std::to_string(cacheType)), std::string::npos)
            << faults_[0];
    }
    EXPECT_NE(RtMapMemory(0x1000, 4096, 1), nullptr) << "memory without registers may be cached";
}

TEST_F(HostPlatformTest, AnEmptiedSlotAnswersAsOneNeverFilled) {
    machine().Plug(0, 1, 0, nullptr);
    uint8_t config[4] = {};
    EXPECT_EQ(RtGetBusDataByOffset(RtPciConfiguration, 0, 1, config, 0, sizeof config), sizeof config);
    for (const uint8_t byte : config) {
        EXPECT_EQ(byte, 0xFF);
    }
    const Translation t = Translate(Bar(0), 0);
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.space, 0U) << "no BAR decodes it any more";
    EXPECT_EQ(machine().FunctionAt(0, 1, 0), nullptr);
}

}  // namespace
}  // namespace vorntest
