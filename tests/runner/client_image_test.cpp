// Client images of the user's, run with --client: main gets the runner's start-up
// and reports through the library's exports; an image without an entry is refused.
#include <gtest/gtest.h>

#include <string>

#include "tools/run/runner.h"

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

TEST(ClientImageTest, ImageWithoutAnEntryIsNotStarted) {
    vornsim::RunnerOptions options;
    const vornsim::RunResult result = RunClient(NO_ENTRY_CLIENT_IMAGE, options);
    EXPECT_TRUE(result.libraryResident);
    EXPECT_FALSE(result.programStarted);
    EXPECT_EQ(result.notStarted, "the program image exports neither main nor RxTestEntry");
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
