// The summary shows what a port lost before its frames reached the ring, and a run the
// runner stopped says why, in place of an exit code.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/runner.h"

namespace vorntest {
namespace {

std::string Summary(const vornsim::RunResult& result) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    vornsim::PrintSummary(result, vornsim::RunnerOptions{}, out);
    std::fclose(out);
    std::string summary(text, size);
    std::free(text);
    return summary;
}

TEST(SummaryTest, FifoLossesAndStopsAreShown) {
    vornsim::RunResult result;
    result.libraryLoaded = true;
    result.programStarted = true;
    result.programExit = 1;
    result.ports.push_back(vornsim::PortFigures{0, 1, 0, 0, 0});
    result.ports.push_back(vornsim::PortFigures{0, 2, 999, 8950, 51});
    result.stoppedBy = "SIGINT";
    const std::string summary = Summary(result);
    EXPECT_NE(summary.find("ring       board 0 port 1: 0 frames waiting, 0 dropped\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("ring       board 0 port 2: 999 frames waiting, 8950 dropped, 51 lost in the "
                           "controller's FIFO\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("rxtest     stopped by the runner (SIGINT)\n"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("exit code"), std::string::npos) << summary;
}

}  // namespace
}  // namespace vorntest
