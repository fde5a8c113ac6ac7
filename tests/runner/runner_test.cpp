// The main job end to end: the runner loads the library image and starts its
// process, then loads the test program and runs it; the console must read exactly as
// on the bench, and the program's calls into the library (tests/runner/call_trace.h)
// show what it did and when.
#include <gtest/gtest.h>
#include <algorithm>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/board_regs.h"
#include "platform/rtx.h"
#include "tests/runner/call_trace.h"
#include "tools/run/runner.h"

namespace vorntest {
namespace {

using vornsim::PortFigures;
using vornsim::PullRule;
using vornsim::RunnerOptions;
using vornsim::RunResult;

constexpr char Banner[] =
    "**********VORN-CAN Receive Test!**********\n"
    "VORN-CAN Board Number 0:\n"
    "BaudRate 1 Mbps:\n";
constexpr char NoBoardMessage[] = "Scan PCI Device error (No any CAN card be searched)\n";
constexpr uint16_t TxNotComplete = 17;
// The test program's failure phase: shortened in the sanitizer builds, which build it
// with a smaller count.
#if defined(VORNCAN_RXTEST_IDLE_SENDS)
constexpr uint32_t IdleSends = VORNCAN_RXTEST_IDLE_SENDS;
#else
constexpr uint32_t IdleSends = 34464;
#endif
constexpr sim::Nanos ClockUnit = 100;  // ns per count of the platform clock

// The console of a run that reached its report, up to the total time's line.
std::string ReportUpToTheTime(unsigned sendOk, unsigned sendError) {
    char lines[128];
    std::snprintf(lines, sizeof lines, "Send OK: %u , Send Error: %u \nRece OK: 0 , Rece Error: 0 \n", sendOk,
                  sendError);
    return std::string(Banner) + "Start to send and receive...\r\nTest 10000 Msg Cnt:" + lines;
}

std::string Report(unsigned sendOk, unsigned sendError, uint32_t totalTime) {
    char line[48];
    std::snprintf(line, sizeof line, "Total Time: %lu \n", static_cast<unsigned long>(totalTime));
    return ReportUpToTheTime(sendOk, sendError) + line;
}

std::vector<std::string> Names(const std::vector<LibraryCall>& calls) {
    std::vector<std::string> names;
    names.reserve(calls.size());
    for (const LibraryCall& call : calls) {
        names.push_back(call.name + "(" + std::to_string(call.board) +
                        (call.port != 0 ? "," + std::to_string(call.port) : "") +
                        ")=" + std::to_string(call.result));
    }
    return names;
}

const std::vector<std::string> SetUpCalls = {
    "ActiveBoard(0)=0",
    "Reset(0,1)=0",
    "Reset(0,2)=0",
    "Init(0,1)=0",
    "Init(0,2)=0",
    "ConfigWithoutStruct(0,1)=0",
    "ConfigWithoutStruct(0,2)=0",
    "InstallIrq(0)=0",
    "EnableRxIrq(0,1)=0",
    "EnableRxIrq(0,2)=0",
};

// Names a parameterised case after its `name` field.
struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& param) const {
        return param.param.name;
    }
};

// The calls after the set-up: the sends, then the close.
struct SendPhase {
    std::vector<LibraryCall> sends;
    std::optional<LibraryCall> close;
};

SendPhase SplitSends(const std::vector<LibraryCall>& calls) {
    SendPhase phase;
    for (size_t i = SetUpCalls.size(); i < calls.size(); ++i) {
        if (calls[i].name == "SendMsg") {
            phase.sends.push_back(calls[i]);
        } else if (calls[i].name == "CloseBoard" && i + 1 == calls.size()) {
            phase.close = calls[i];
        } else {
            ADD_FAILURE() << "unexpected call " << calls[i].name << " at " << i;
        }
    }
    return phase;
}

// The clock reading the program takes right after a call returned or right before one
// was made: nothing between the two advances virtual time with interrupts inline.
uint64_t ClockAt(sim::Nanos at) {
    return at / ClockUnit;
}

class RunnerTest : public ::testing::Test {
  protected:
    void SetUp() override { ClearCallTrace(); }

    static RunnerOptions Quiet() {
        RunnerOptions options;
        options.echoConsole = false;
        return options;
    }

    const std::vector<LibraryCall>& Calls() const { return CallTrace(); }
};

// ---- The default run ------------------------------------------------------------------

TEST_F(RunnerTest, DefaultRunEndsAsOnTheBench) {
    vornsim::Runner runner(Quiet());
    const RunResult result = runner.Run();

    ASSERT_TRUE(result.programStarted) << result.notStarted;
    EXPECT_EQ(result.programExit, 0U);
    EXPECT_TRUE(result.libraryResident);
    EXPECT_FALSE(result.libraryExit.has_value());

    const std::vector<std::string> names = Names(Calls());
    ASSERT_GE(names.size(), SetUpCalls.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + SetUpCalls.size()), SetUpCalls);
    const SendPhase phase = SplitSends(Calls());
    ASSERT_EQ(phase.sends.size(), 10000 + IdleSends);
    for (size_t i = 0; i < phase.sends.size(); ++i) {
        ASSERT_EQ(phase.sends[i].result, i < 10000 ? uint16_t{CAN_Success} : TxNotComplete) << "send " << i;
    }
    ASSERT_TRUE(phase.close.has_value());

    // The time runs from the first successful send to the end reading, taken before the close.
    const uint64_t start = ClockAt(phase.sends.front().returnedAt);
    const uint64_t end = ClockAt(phase.close->enteredAt);
    EXPECT_EQ(result.console, Report(10000, IdleSends, static_cast<uint32_t>(end - start)));

    // Port 1's frames all went to port 2's ring, which keeps the newest 999.
    ASSERT_EQ(result.buses.size(), 1U);
    EXPECT_EQ(result.buses[0].frames, 10000U);
    ASSERT_TRUE(result.pulledAt.has_value());
    ASSERT_EQ(result.ports.size(), 2U);
    EXPECT_EQ(result.ports[0].ringFill, 0U);
    EXPECT_EQ(result.ports[0].dropped, 0U);
    EXPECT_EQ(result.ports[1].ringFill, 999U);
    EXPECT_EQ(result.ports[1].dropped, 10000U - 999U);
    EXPECT_EQ(result.ports[1].overrun, 0U) << "the routine took every frame out of the controller in time";
    EXPECT_EQ(result.interrupts, 10000U);
    EXPECT_EQ(runner.Machine().LiveMappings(), 0U);
    EXPECT_EQ(runner.Machine().LiveAttachments(), 0U);
}

// On a real interrupt thread the routine may fall behind the bus, so frames can be lost
// in the controller; none may vanish, and the program's counts stay those of the bench.
TEST_F(RunnerTest, DefaultRunWithAnInterruptThreadAccountsForEveryFrame) {
    RunnerOptions options = Quiet();
    options.delivery = sim::InterruptDelivery::Thread;
    vornsim::Runner runner(options);
    const RunResult result = runner.Run();

    ASSERT_TRUE(result.programStarted) << result.notStarted;
    EXPECT_EQ(result.programExit, 0U);
    const std::string head = ReportUpToTheTime(10000, IdleSends);
    EXPECT_EQ(result.console.substr(0, head.size()), head);
    EXPECT_EQ(result.console.substr(head.size(), 12), "Total Time: ");
    ASSERT_EQ(result.ports.size(), 2U);
    const PortFigures& peer = result.ports[1];
    // How far the thread falls behind depends on the host's load; what it took out of
    // the controller fills the ring up to 999 frames and the rest is counted as dropped.
    const uint64_t pushed = peer.ringFill + peer.dropped;
    EXPECT_GT(pushed, 0U);
    EXPECT_EQ(peer.ringFill, std::min<uint64_t>(pushed, 999U));
    EXPECT_EQ(pushed + peer.overrun, 10000U);
    EXPECT_EQ(result.interrupts, peer.ringFill + peer.dropped);
    EXPECT_EQ(runner.Machine().LiveAttachments(), 0U);
}

// ---- The library process not running ---------------------------------------------------

TEST_F(RunnerTest, NoBoardEndsTheLibraryAndTheProgramIsNotStarted) {
    RunnerOptions options = Quiet();
    options.boards = 0;
    vornsim::Runner runner(options);
    const RunResult result = runner.Run();

    EXPECT_EQ(result.console, NoBoardMessage);
    EXPECT_EQ(result.libraryExit, 0U);
    EXPECT_FALSE(result.libraryResident);
    EXPECT_FALSE(result.programStarted);
    EXPECT_NE(result.notStarted.find("VORNCAN_RTX is not running"), std::string::npos) << result.notStarted;
    EXPECT_TRUE(Calls().empty());
}

TEST_F(RunnerTest, MissingLibraryImageStartsNeitherProcess) {
    RunnerOptions options = Quiet();
    options.imageDir = "/nonexistent";
    vornsim::Runner runner(options);
    const RunResult result = runner.Run();

    EXPECT_FALSE(result.libraryLoaded);
    EXPECT_FALSE(result.programStarted);
    EXPECT_NE(result.notStarted.find("cannot load the library image"), std::string::npos)
        << result.notStarted;
    EXPECT_EQ(result.console, "");
}

// ---- Set-up failures -------------------------------------------------------------------

// A library process that parks at once: running, but with nothing recorded in its table.
int32_t RTAPI EmptyLibraryEntry(uint32_t /*first*/, void* /*second*/) {
    SuspendThread(GetCurrentThread());
    ExitProcess(0);
}

struct SetUpFailure {
    const char* name;
    void (*options)(RunnerOptions& options);   // before the runner is made
    void (*machine)(vornsim::Runner& runner);  // on its machine, before the run
    const char* message;
    size_t callsMade;  // set-up calls made, the failing one included
    uint16_t result;   // what the failing call returned
    bool closes;
};

void NoOptions(RunnerOptions& /*options*/) {}
void NoFault(vornsim::Runner& /*runner*/) {}

template <int Port, uint32_t Offset, uint8_t ReadsAs>
void StickRegister(vornsim::Runner& runner) {
    runner.Board(0).Controller(Port).StickRegister(Offset, ReadsAs);
}

const SetUpFailure SetUpFailures[] = {
    {"WindowWillNotMap", NoOptions,
     [](vornsim::Runner& runner) { runner.Machine().Faults().mapFails.insert(runner.Board(0).Bars()[2]); },
     "CAN_ActiveBoard Error ret = 1 \n", 1, 1, false},
    {"EmptyTable", [](RunnerOptions& options) { options.libraryEntry = EmptyLibraryEntry; }, NoFault,
     "CAN_ActiveBoard Error ret = 3 \n", 1, 3, false},
    {"OnePortBoard", [](RunnerOptions& options) { options.ports = 1; }, NoFault,
     "CAN_Reset Port 2 Error ret = 4 \n", 3, 4, true},
    {"InitRefused", NoOptions, StickRegister<1, vorncan::reg::CDR, 0>, "CAN_Init Port 1 Error ret = 7 \n", 4,
     7, true},
    {"BitTimingRefused", NoOptions, StickRegister<2, vorncan::reg::BTR0, 0x31>,
     "CAN_ConfigWithoutStruct Port 2 Error ret = 11\n", 7, 11, true},
    {"AttachRefused", NoOptions,
     [](vornsim::Runner& runner) { runner.Machine().Faults().attachRefused = true; },
     "CAN_InstallIrq Error ret = 14\n", 8, 14, true},
    {"RxIrqRefused", NoOptions, StickRegister<1, vorncan::reg::IER, 0>,
     "CAN_EnableRxIrq Port 1 Error ret = 12\n", 9, 12, true},
};

void PrintTo(const SetUpFailure& c, std::ostream* out) {
    *out << c.name;
}

class SetUpFailureTest : public RunnerTest, public ::testing::WithParamInterface<SetUpFailure> {};

TEST_P(SetUpFailureTest, PrintsTheCallsMessageClosesAndEndsWithZero) {
    const SetUpFailure& c = GetParam();
    RunnerOptions options = Quiet();
    c.options(options);
    vornsim::Runner runner(options);
    c.machine(runner);
    const RunResult result = runner.Run();

    ASSERT_TRUE(result.programStarted) << result.notStarted;
    EXPECT_EQ(result.programExit, 0U);
    EXPECT_EQ(result.console, std::string(Banner) + c.message);

    // The calls up to the failing one, then the close where the table asks for it and
    // nothing else: no later set-up call, no send.
    std::vector<std::string> expected(SetUpCalls.begin(), SetUpCalls.begin() + c.callsMade);
    std::string& failing = expected.back();
    failing = failing.substr(0, failing.find('=') + 1) + std::to_string(c.result);
    if (c.closes) {
        expected.push_back("CloseBoard(0)=0");
    }
    EXPECT_EQ(Names(Calls()), expected);
    if (c.closes) {
        EXPECT_EQ(runner.Machine().LiveMappings(), 0U) << "the close unmapped every window";
        EXPECT_EQ(runner.Machine().LiveAttachments(), 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(Runner, SetUpFailureTest, ::testing::ValuesIn(SetUpFailures), CaseName());

TEST_F(RunnerTest, ImagesAreLoadedAfreshForEveryRun) {
    for (int run = 0; run < 2; ++run) {
        ClearCallTrace();
        RunnerOptions options = Quiet();
        vornsim::Runner runner(options);
        runner.Machine().Faults().attachRefused = true;
        const RunResult result = runner.Run();
        ASSERT_TRUE(result.programStarted) << "run " << run << ": " << result.notStarted;
        EXPECT_EQ(result.console, std::string(Banner) + "CAN_InstallIrq Error ret = 14\n") << "run " << run;
        EXPECT_EQ(Calls().size(), 9U) << "run " << run;
    }
}

// ---- Sends that never succeed ----------------------------------------------------------

struct NeverAcknowledged {
    const char* name;
    PullRule pull;
    uint32_t peerRate;
};

void PrintTo(const NeverAcknowledged& c, std::ostream* out) {
    *out << c.name;
}

class NoSendSucceedsTest : public RunnerTest, public ::testing::WithParamInterface<NeverAcknowledged> {};

TEST_P(NoSendSucceedsTest, LoopEndsAfterOneMoreThanTheIdleCountAndTimesFromZero) {
    RunnerOptions options = Quiet();
    options.pull = GetParam().pull;
    options.pullAfterFrames = 0;
    options.peerRate = GetParam().peerRate;
    vornsim::Runner runner(options);
    // The machine has been up long enough that the clock no longer fits 32 bits.
    runner.Machine().Advance((sim::Nanos{1} << 32) * ClockUnit + 123'456'789);
    const RunResult result = runner.Run();

    ASSERT_TRUE(result.programStarted) << result.notStarted;
    EXPECT_EQ(result.programExit, 0U);
    const SendPhase phase = SplitSends(Calls());
    ASSERT_EQ(phase.sends.size(), IdleSends + 1);
    for (const LibraryCall& send : phase.sends) {
        ASSERT_EQ(send.result, TxNotComplete);
    }
    ASSERT_TRUE(phase.close.has_value());
    const uint64_t end = ClockAt(phase.close->enteredAt);
    ASSERT_GT(end, UINT32_MAX);
    EXPECT_EQ(result.console, Report(0, IdleSends + 1, static_cast<uint32_t>(end)));
    EXPECT_EQ(result.buses[0].frames, 0U);
    EXPECT_GT(result.buses[0].ackErrors, 0U);
}

INSTANTIATE_TEST_SUITE_P(Runner, NoSendSucceedsTest,
                         ::testing::Values(NeverAcknowledged{"CablePulledBeforeTheRun", PullRule::AfterFrames,
                                                             0},
                                           NeverAcknowledged{"PeerAtAnotherRate", PullRule::Never, 500'000}),
                         CaseName());

// ---- The success count wraps -----------------------------------------------------------

TEST_F(RunnerTest, SuccessCountWrapsAndTheTimingStartsAgain) {
    RunnerOptions options = Quiet();
    options.pullAfterFrames = 65537;
    vornsim::Runner runner(options);
    const RunResult result = runner.Run();

    ASSERT_TRUE(result.programStarted) << result.notStarted;
    const SendPhase phase = SplitSends(Calls());
    ASSERT_EQ(phase.sends.size(), 65537 + IdleSends);
    ASSERT_EQ(phase.sends[65536].result, CAN_Success);
    ASSERT_EQ(phase.sends[65537].result, TxNotComplete);
    ASSERT_TRUE(phase.close.has_value());
    // The 65537th success found the count at 0 again and took the start time anew.
    const uint64_t start = ClockAt(phase.sends[65536].returnedAt);
    const uint64_t end = ClockAt(phase.close->enteredAt);
    EXPECT_EQ(result.console, Report(1, IdleSends, static_cast<uint32_t>(end - start)));
    EXPECT_EQ(result.ports[1].ringFill, 999U);
    EXPECT_EQ(result.ports[1].dropped, 65537U - 999U);
}

// ---- Pulling the cable at a time -------------------------------------------------------

TEST_F(RunnerTest, CablePulledAtAVirtualTime) {
    RunnerOptions options = Quiet();
    options.pull = PullRule::AtTime;
    options.pullAt = 100'000'000;  // 0.1 s
    vornsim::Runner runner(options);
    const RunResult result = runner.Run();

    ASSERT_TRUE(result.programStarted) << result.notStarted;
    ASSERT_TRUE(result.pulledAt.has_value());
    EXPECT_GE(*result.pulledAt, options.pullAt);
    const SendPhase phase = SplitSends(Calls());
    size_t ok = 0;
    for (const LibraryCall& send : phase.sends) {
        if (send.result == CAN_Success) {
            ++ok;
            EXPECT_LT(send.enteredAt, *result.pulledAt);
        }
    }
    EXPECT_GT(ok, 0U);
    EXPECT_EQ(result.buses[0].frames, ok);
    EXPECT_EQ(phase.sends.size(), ok + IdleSends);
}

}  // namespace
}  // namespace vorntest
