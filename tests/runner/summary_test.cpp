// The summary shows what a port lost before its frames reached the ring, and a run the
// runner stopped says why, in place of an exit code; so do the figures of --stats.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/report/run_stats.h"
#include "tools/report/summary.h"
#include "tools/run/runner.h"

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

// A process the emulated processor stopped has no exit code: the figures say how it
// stopped, for the client or for the library, as the summary does.
TEST(SummaryTest, StatsSayHowAProcessWasStopped) {
    struct Case {
        const char* name;
        bool resident;
        bool started;
        bool clientStopped;   // the client's figures say how it stopped
        bool libraryStopped;  // the library's do
    };
    const Case cases[] = {
        {"client", true, true, true, false},
        {"library", false, false, false, true},
    };
    for (const Case& c : cases) {
        vornsim::RunResult result;
        result.libraryLoaded = true;
        result.libraryResident = c.resident;
        result.programStarted = c.started;
        result.stopped = "why";
        const std::string json = vornsim::StatsJson(result, vornsim::RunnerOptions{}, vornsim::ToolFigures{});
        const size_t client = json.find("\"client\"");
        const size_t library = json.find("\"library\"");
        ASSERT_LT(library, client) << json;
        const std::string libraryPart = json.substr(library, client - library);
        const std::string clientPart = json.substr(client, json.find('}', client) - client);
        EXPECT_EQ(clientPart.find("\"stopped\": \"why\"") != std::string::npos, c.clientStopped)
            << c.name << json;
        EXPECT_EQ(libraryPart.find("\"stopped\": \"why\"") != std::string::npos, c.libraryStopped)
            << c.name << json;
    }
}

}  // namespace
}  // namespace vorntest
