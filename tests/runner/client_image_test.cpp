// Client images of the user's, run with --client: main gets the runner's start-up
// and reports through the library's exports; an image without an entry is refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/report/summary.h"
#include "tools/run/runner.h"
#include "tools/scenario/scenario.h"

namespace vorntest {
namespace {

vornsim::RunResult RunClient(const char* image, vornsim::RunnerOptions& options) {
    options.echoConsole = false;
    options.pull = vornsim::PullRule::Never;
    vornsim::UseClient(options, image);
    vornsim::Runner runner(options);
    return runner.Run();
}

TEST(ClientImageTest, MainRunsUnderItsOwnNameAndItsResultIsTheExitCode) {
    vornsim::RunnerOptions options;
    options.boards = 2;
    const vornsim::RunResult result = RunClient(MAIN_CLIENT_IMAGE, options);
    EXPECT_EQ(options.programName, "main_client");
    ASSERT_TRUE(result.programStarted) << result.notStarted;
    EXPECT_EQ(result.console, "main_client: 1 argument(s), 2 board(s)\n");
    EXPECT_EQ(result.programExit, 3U);
}

// A bus's rate is its own, not that of a port on it: here the ports are initialised
// but never configured (BTR 0/0, 2.67 Mbit/s if they sent), and a peer sends at
// 500 kbit/s on the scenario's 1 Mbit/s bus.
TEST(ClientImageTest, BusRateIsTheScenariosWhateverThePortsHold) {
    std::string error;
    std::optional<vornsim::Scenario> scenario = vornsim::ParseScenario(
        "[[bus]]\nname = \"b0\"\nports = [\"0.1\", \"0.2\"]\nbitrate = 1000\n"
        "[[peer]]\nname = \"slow\"\nbus = \"b0\"\nbitrate = 500\n"
        "[[event]]\nat = 0.006\naction = \"send\"\npeer = \"slow\"\nid = 2\n",
        "rates.toml", error);
    ASSERT_TRUE(scenario) << error;
    vornsim::RunnerOptions options;
    options.scenario = std::make_shared<const vornsim::Scenario>(std::move(*scenario));
    const vornsim::RunResult result = RunClient(INIT_ONLY_CLIENT_IMAGE, options);
    ASSERT_EQ(result.programExit, 0U) << result.notStarted;
    ASSERT_EQ(result.buses.size(), 1U);
    const vornsim::BusFigures& bus = result.buses[0];
    EXPECT_EQ(bus.bitRate, 1'000'000U);
    EXPECT_TRUE(bus.rateFromScenario);
    EXPECT_EQ(bus.frameRates, std::vector<uint32_t>{500'000});
    EXPECT_EQ(vornsim::OtherRatesText(bus), " (the scenario's rate; its frames ran at 500 kbit/s)");
}

// A bus fault ends the client that made it with exit code 1 at its next call, the
// faulting read reading all ones; the run goes on to the library's table.
TEST(ClientImageTest, BusFaultEndsTheClientWithExitCodeOneNamingTheAccess) {
    vornsim::RunnerOptions options;
    const vornsim::RunResult result = RunClient(BUS_FAULT_CLIENT_IMAGE, options);
    ASSERT_TRUE(result.programStarted) << result.notStarted;
    EXPECT_EQ(result.programExit, 1U);
    EXPECT_EQ(result.fault, "bus fault: no device answers at bus address 0xe0000010");
    EXPECT_EQ(result.console, "hostile client\n");
    EXPECT_EQ(result.boardsRecorded, 1U);
}

// Both images are bound before either runs: a client that cannot run starts nothing.
TEST(ClientImageTest, ImageWithoutAnEntryIsNotStarted) {
    vornsim::RunnerOptions options;
    const vornsim::RunResult result = RunClient(NO_ENTRY_CLIENT_IMAGE, options);
    EXPECT_FALSE(result.libraryLoaded);
    EXPECT_FALSE(result.programStarted);
    EXPECT_EQ(result.notStarted, "the program image exports neither main nor RxTestEntry");
}

// Images bound for a run that never comes are released with the runner, so the next
// runner loads the library afresh.
TEST(ClientImageTest, ImagesBoundButNeverRunAreReleased) {
    vornsim::RunnerOptions options;
    options.echoConsole = false;
    options.pull = vornsim::PullRule::Never;
    vornsim::UseClient(options, MAIN_CLIENT_IMAGE);
    {
        vornsim::Runner bound(options);
        ASSERT_TRUE(bound.Bind()) << bound.NotBound();
        EXPECT_TRUE(bound.Bind()) << "a second call finds them bound";
    }
    const vornsim::RunResult result = RunClient(MAIN_CLIENT_IMAGE, options);
    ASSERT_TRUE(result.programStarted) << result.notStarted;
    EXPECT_EQ(result.programExit, 3U);
}

TEST(ClientImageTest, MissingImageIsNotStarted) {
    vornsim::RunnerOptions options;
    const vornsim::RunResult result = RunClient("/nonexistent/client.so", options);
    EXPECT_FALSE(result.programStarted);
    EXPECT_NE(result.notStarted.find("cannot bind the program image"), std::string::npos)
        << result.notStarted;
}

}  // namespace
}  // namespace vorntest
