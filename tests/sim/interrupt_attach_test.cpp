// The handle an attachment hands back is the attachment it made, even when the routine
// it attached runs at once (its line already asserted) and attaches another routine
// while it runs there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/rtx.h"
#include "sim/machine/machine.h"

namespace vorntest {
namespace {

// A function on PCI bus 0 without registers whose interrupt line is asserted while
// `asserted` is set.
class HeldLine final : public sim::PciFunction {
  public:
    static constexpr uint8_t Line = 7;
    bool asserted = false;

    void ReadConfig(uint32_t /*offset*/, uint8_t* buffer, uint32_t length) override {
        std::fill(buffer, buffer + length, uint8_t{0});
    }
    sim::Device* Decode(uint64_t /*address*/, uint32_t& /*offset*/, bool& /*ioSpace*/) override {
        return nullptr;
    }
    bool InterruptAsserted() override { return asserted; }
    uint8_t InterruptLine() override { return Line; }
};

struct Routines {
    sim::Machine* machine = nullptr;
    HeldLine* line = nullptr;
    uint32_t firstCalls = 0;
    uint32_t secondCalls = 0;
    RtHandle second = nullptr;
};

void RTAPI Second(void* context) {
    auto& r = *static_cast<Routines*>(context);
    ++r.secondCalls;
    r.line->asserted = false;
}

// Serves the line and, on its first call, attaches Second to the same line.
void RTAPI FirstAttachesSecond(void* context) {
    auto& r = *static_cast<Routines*>(context);
    ++r.firstCalls;
    r.line->asserted = false;
    if (r.second == nullptr) {
        r.second = r.machine->Attach(Second, &r, 0, HeldLine::Line);
    }
}

TEST(InterruptAttachTest, AttachHandsBackItsOwnAttachmentWhenItsRoutineAttachesAnother) {
    sim::Machine machine;  // inline delivery
    const sim::CurrentMachine current(machine);
    auto line = std::make_shared<HeldLine>();
    line->asserted = true;
    machine.Plug(0, 3, 0, line);
    Routines r{&machine, line.get()};

    const RtHandle first = machine.Attach(FirstAttachesSecond, &r, 0, HeldLine::Line);
    ASSERT_EQ(r.firstCalls, 1U) << "the line was asserted: the routine ran at its attachment";
    ASSERT_NE(r.second, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, r.second) << "the first attachment got the second one's handle";

    // Releasing the first handle ends the first routine's attachment, and only that one.
    EXPECT_EQ(machine.Release(first), 1);
    EXPECT_EQ(machine.LiveAttachments(), 1U);
    line->asserted = true;
    machine.PollInterrupts();
    EXPECT_EQ(r.firstCalls, 1U) << "the released routine ran again";
    EXPECT_EQ(r.secondCalls, 1U) << "the routine still attached did not run";
    EXPECT_EQ(machine.Release(r.second), 1);
    EXPECT_EQ(machine.LiveAttachments(), 0U);
}

}  // namespace
}  // namespace vorntest
