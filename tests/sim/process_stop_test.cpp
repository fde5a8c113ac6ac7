// A process asked to stop ends at a platform call by jumping back to where its thread
// began. The jump destroys nothing on the way, so it must never leave from a place
// where the simulator has built something (a console line being formatted), and an
// interrupt routine run inline goes on to its end before the process stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/regio.h"
#include "platform/rtx.h"
#include "sim/machine/machine.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORNTEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORNTEST_LEAK_CHECK 1
#endif
#endif
#ifdef VORNTEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace vorntest {
namespace {

// Only a hang takes this long.
constexpr auto HangLimit = std::chrono::seconds(20);

template <typename Done>
bool WaitFor(Done done) {
    const auto until = std::chrono::steady_clock::now() + HangLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Longer than any string keeps inside itself: a line built for it is on the heap.
constexpr const char* Line =
    "a console line long enough that its text is never kept inside the string itself\n";

std::atomic<uint32_t> printsStarted{0};

int32_t RTAPI PrintUntilStopped(uint32_t /*first*/, void* /*second*/) {
    for (;;) {
        printsStarted.fetch_add(1);
        RtPrintf("%s", Line);
    }
}

TEST(ProcessStopTest, AStopWhilePrintingLeavesNothingBuiltBehind) {
    sim::Machine machine;
    const sim::CurrentMachine current(machine);
    printsStarted = 0;
    const std::shared_ptr<sim::Process> printer = machine.StartProcess("printer", PrintUntilStopped);
    ASSERT_TRUE(WaitFor([] { return printsStarted.load() > 3; }));
    printer->Stop(7);
    EXPECT_EQ(printer->WaitExit(), 7U);
    // Every line reached the console whole or not at all (a loaded host may let the
    // printer fill more than the console's tail before the stop arrives).
    const std::string line(Line);
    const uint64_t printed = machine.ConsoleBytes();
    EXPECT_EQ(printed % line.size(), 0U);
    const std::string console = machine.Console();
    ASSERT_EQ(console.size(), std::min<uint64_t>(printed, sim::Machine::ConsoleTail));
    std::string lines;
    while (lines.size() < console.size()) {
        lines += line;
    }
    EXPECT_EQ(console, lines.substr(lines.size() - console.size()));
#ifdef VORNTEST_LEAK_CHECK
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the stop's jump left a built line behind";
#endif
}

// A function on PCI bus 0 with one register: writing it raises the interrupt line,
// reading it acknowledges (lowers) it.
class RaisableLine final : public sim::PciFunction, public sim::Device {
  public:
    static constexpr uint64_t Base = 0xE000'0000;
    static constexpr uint8_t Line = 5;

    void ReadConfig(uint32_t /*offset*/, uint8_t* buffer, uint32_t length) override {
        std::fill(buffer, buffer + length, uint8_t{0});
    }
    sim::Device* Decode(uint64_t address, uint32_t& offset, bool& ioSpace) override {
        if (address < Base || address >= Base + 16) {
            return nullptr;
        }
        offset = static_cast<uint32_t>(address - Base);
        ioSpace = false;
        return this;
    }
    bool InterruptAsserted() override { return asserted_; }
    uint8_t InterruptLine() override { return Line; }
    uint8_t Read8(uint32_t /*offset*/) override {
        asserted_ = false;
        return 1;
    }
    void Write8(uint32_t /*offset*/, uint8_t value) override { asserted_ = value != 0; }

  private:
    bool asserted_ = false;
};

struct RoutineRun {
    uint8_t* window = nullptr;
    std::atomic<uint32_t> readsAfterStop{0};
    std::atomic<bool> routineFinished{false};
    std::atomic<bool> entryGoneOn{false};
};
RoutineRun run;

void RTAPI StopMeAndGoOn(void* /*context*/) {
    sim::Machine::CurrentProcess()->Stop(9);  // the stop arrives while the routine runs
    for (uint32_t n = 0; n < 3; ++n) {
        ReadReg8(run.window, 0);
        run.readsAfterStop.fetch_add(1);
    }
    run.routineFinished = true;
}

int32_t RTAPI RaiseTheLine(uint32_t /*first*/, void* /*second*/) {
    run.window = static_cast<uint8_t*>(RtMapMemory(RaisableLine::Base, 16, RtMmNonCached));
    RtAttachInterruptVector(nullptr, 0, StopMeAndGoOn, nullptr, 0, RtPciBus, 0, RaisableLine::Line, 0);
    WriteReg8(run.window, 0, 1);  // the routine runs inline at this write
    WriteReg8(run.window, 0, 0);  // the process stops here
    run.entryGoneOn = true;
    return 0;
}

TEST(ProcessStopTest, AStopAskedInsideAnInlineRoutineEndsTheProcessAfterTheRoutine) {
    sim::Machine machine;
    const sim::CurrentMachine current(machine);
    machine.Plug(0, 3, 0, std::make_shared<RaisableLine>());
    run.readsAfterStop = 0;
    run.routineFinished = false;
    run.entryGoneOn = false;
    const std::shared_ptr<sim::Process> process = machine.StartProcess("raiser", RaiseTheLine);
    EXPECT_EQ(process->WaitExit(), 9U);
    EXPECT_EQ(run.readsAfterStop.load(), 3U);
    EXPECT_TRUE(run.routineFinished.load());
    EXPECT_FALSE(run.entryGoneOn.load());
}

// On an interrupt thread, a process at its stop point waits for the lines to be
// served; when the thread is stopped meanwhile, the process ends without it.
struct HeldRoutine {
    uint8_t* window = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
};
HeldRoutine held;

void RTAPI HoldUntilReleased(void* /*context*/) {
    held.entered = true;
    while (!held.release.load()) {  // the line stays asserted: nothing acknowledges it
        std::this_thread::yield();
    }
}

int32_t RTAPI RaiseAndKeepWriting(uint32_t /*first*/, void* /*second*/) {
    held.window = static_cast<uint8_t*>(RtMapMemory(RaisableLine::Base, 16, RtMmNonCached));
    RtAttachInterruptVector(nullptr, 0, HoldUntilReleased, nullptr, 0, RtPciBus, 0, RaisableLine::Line, 0);
    for (;;) {
        WriteReg8(held.window, 0, 1);  // after the stop, the process waits here
    }
}

TEST(ProcessStopTest, AProcessAtItsStopPointEndsWhenTheInterruptThreadIsStopped) {
    sim::Machine machine(sim::MachineOptions{.delivery = sim::InterruptDelivery::Thread});
    const sim::CurrentMachine current(machine);
    machine.Plug(0, 3, 0, std::make_shared<RaisableLine>());
    held.entered = false;
    held.release = false;
    // However the test leaves, the routine is let go before the machine joins its thread.
    struct LetGo {
        LetGo(const LetGo&) = delete;
        LetGo& operator=(const LetGo&) = delete;
        LetGo() = default;
        ~LetGo() { held.release = true; }
    } const letGo;
    const std::shared_ptr<sim::Process> process = machine.StartProcess("writer", RaiseAndKeepWriting);
    ASSERT_TRUE(WaitFor([] { return held.entered.load(); }));
    process->Stop(4);
    // Give the writing process time to reach its stop point and wait there (one that is
    // not there yet sees the thread stopping and ends all the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread stopper([&machine] { machine.StopInterruptThread(); });
    // The routine is still held: only the thread's stop can end the process's wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (process->GetState() != sim::Process::State::Exited && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(process->GetState(), sim::Process::State::Exited) << "the process slept on at its stop point";
    held.release = true;
    stopper.join();
    EXPECT_EQ(process->WaitExit(), 4U);
}

}  // namespace
}  // namespace vorntest
