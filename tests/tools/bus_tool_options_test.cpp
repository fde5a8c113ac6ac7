// The runner's options for outside tools: each lands in its field, bad values are
// refused, and the options settle which client runs and whether the run is paced.
#include "tools/run/bus_tool_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/bus/can_peers.h"
#include "tests/parse_args.h"
#include "tests/sim/make_frame.h"
#include "tools/clients/monitor_client.h"
#include "tools/links/bus_tools.h"
#include "tools/run/runner.h"

namespace {

using vornsim::BusToolOptions;
using vornsim::ClientProgram;
using vornsim::CommandLine;

CommandLine Parse(const std::vector<std::string>& args) {
    return vorntest::ParseArgs(args);
}

struct OptionCase {
    const char* arg;
    std::function<bool(const BusToolOptions&)> holds;
};

const OptionCase GoodOptions[] = {
    {"--trace=run.log", [](const BusToolOptions& t) { return t.trace == "run.log"; }},
    {"--pcap=/tmp/a b.pcap", [](const BusToolOptions& t) { return t.pcap == "/tmp/a b.pcap"; }},
    {"--replay=in.log", [](const BusToolOptions& t) { return t.replay == "in.log"; }},
    {"--slcan-for=2.5", [](const BusToolOptions& t) { return t.slcan && t.slcanFor == 2'500'000'000U; }},
    {"--slcan-for=0.000000001", [](const BusToolOptions& t) { return t.slcanFor == 1U; }},
    {"--slcan-for=30", [](const BusToolOptions& t) { return t.slcanFor == 30'000'000'000U; }},
    {"--slcan-baud=115200", [](const BusToolOptions& t) { return t.slcanBaud == 115'200U; }},
    {"--slcan-once", [](const BusToolOptions& t) { return t.slcanOnce && t.slcanBaud == 3'000'000U; }},
    {"--trace-direction", [](const BusToolOptions& t) { return t.traceDirection && t.trace == "t.log"; }},
    {"--replay-start=open", [](const BusToolOptions& t) { return t.replayOnOpen && t.replay == "in.log"; }},
    {"--replay-start=run", [](const BusToolOptions& t) { return !t.replayOnOpen; }},
    {"--client=monitor", [](const BusToolOptions& t) { return t.client == ClientProgram::Monitor; }},
    {"--client=rxtest", [](const BusToolOptions& t) { return t.client == ClientProgram::RxTest; }},
    {"--slcan=b1:/tmp/tty b1",
     [](const BusToolOptions& t) {
         return t.slcan && t.slcanBuses.size() == 1 && t.slcanBuses[0].bus == "b1" &&
                t.slcanBuses[0].link == "/tmp/tty b1";
     }},
    {"--slcan",
     [](const BusToolOptions& t) {
         return t.slcan && t.slcanBuses.size() == 1 && t.slcanBuses[0].bus.empty();
     }},
    {"--client=./monitor",
     [](const BusToolOptions& t) {
         return t.client == ClientProgram::Image && t.clientImage == "./monitor";
     }},
};

TEST(BusToolOptionsTest, EachOptionLandsInItsField) {
    for (const OptionCase& c : GoodOptions) {
        SCOPED_TRACE(c.arg);
        // The slcan options need the gateway they set, the replay's start a replay too,
        // the direction field a log.
        const std::string arg = c.arg;
        const CommandLine line = arg.rfind("--replay-start", 0) == 0
                                     ? Parse({"--slcan", "--replay=in.log", arg})
                                 : arg.rfind("--slcan-", 0) == 0          ? Parse({"--slcan", arg})
                                 : arg.rfind("--trace-direction", 0) == 0 ? Parse({"--trace=t.log", arg})
                                                                          : Parse({arg});
        ASSERT_EQ(line.error, "");
        EXPECT_TRUE(c.holds(line.tools));
    }
}

TEST(BusToolOptionsTest, BadValuesAndCombinationsAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"--trace="},
        {"--replay="},
        {"--pcap="},
        {"--slcan=--b1"},
        {"--slcan", "--slcan-for="},
        {"--slcan", "--slcan-for=-1"},
        {"--slcan", "--slcan-for=1."},
        {"--slcan", "--slcan-for=.5"},
        {"--slcan", "--slcan-for=1.0000000001"},
        {"--slcan", "--slcan-for=x"},
        {"--slcan", "--slcan-for=86401"},
        {"--client="},
        {"--client=--x"},
        {"--trace"},
        {"--trace", "--pcap=x.pcap"},  // a file name that is an option
        {"--slcan-for=2"},             // without the gateway it bounds nothing
        {"--slcan-once"},
        {"--trace-direction"},  // without a log it marks nothing
        {"--trace=t.log", "--trace-direction=1"},
        {"--slcan-baud=115200"},
        {"--slcan", "--slcan-baud=299"},
        {"--slcan", "--slcan-baud=100000001"},
        {"--slcan", "--replay-start=open"},          // no replay to start
        {"--replay=in.log", "--replay-start=open"},  // no channel to wait for
        {"--slcan", "--replay=in.log", "--replay-start=later"},
        {"--boards=0", "--replay=in.log"},
        {"--boards=0", "--slcan"},
        {"--replay=in.log", "--pull-after=5"},  // the monitor ends by itself
        {"--client=monitor", "--no-pull"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args.back());
        const CommandLine line = Parse(args);
        EXPECT_NE(line.error, "");
    }
}

struct ClientCase {
    const char* name;
    std::vector<std::string> args;
    bool monitor;
    bool realTime;
    const char* program = nullptr;  // the name the run reports; null: rxtest or monitor
    vornsim::PullRule pull = vornsim::PullRule::AfterFrames;
};

const ClientCase ClientCases[] = {
    {"no tool: the test program", {}, false, false},
    {"a trace alone changes nothing", {"--trace=t.log"}, false, false},
    {"replay: the monitor", {"--replay=in.log"}, true, false},
    {"slcan: the monitor, paced", {"--slcan"}, true, true},
    {"rxtest asked for on the gateway", {"--slcan", "--client=rxtest"}, false, true},
    {"the monitor asked for alone", {"--client=monitor"}, true, false},
    {"a client image, named by its file, keeps its cable",
     {"--client=/opt/clients/can_client.so"},
     false,
     false,
     "can_client",
     vornsim::PullRule::Never},
    {"a client image with a pull asked for",
     {"--client=lib/a.b.so", "--pull-at=1"},
     false,
     false,
     "a.b",
     vornsim::PullRule::AtTime},
    {"a client image without an extension, on the gateway",
     {"--client=tester", "--slcan"},
     false,
     true,
     "tester",
     vornsim::PullRule::Never},
};

TEST(BusToolOptionsTest, ToolsSettleTheClientAndThePacing) {
    for (const ClientCase& c : ClientCases) {
        SCOPED_TRACE(c.name);
        const CommandLine line = Parse(c.args);
        ASSERT_EQ(line.error, "");
        vornsim::RunnerOptions options = line.options;
        vornsim::ApplyBusToolOptions(line.tools, options);
        EXPECT_EQ(options.programEntry == vornsim::MonitorEntry, c.monitor);
        EXPECT_EQ(options.programMain == vornsim::MonitorMain, c.monitor);
        EXPECT_EQ(options.programName, c.program != nullptr ? c.program : c.monitor ? "monitor" : "rxtest");
        EXPECT_EQ(options.clientImage.empty(), c.program == nullptr);
        // The monitor ends by itself; the cable is pulled only to end rxtest, or
        // where asked for.
        EXPECT_EQ(options.pull, c.monitor ? vornsim::PullRule::Never : c.pull);
        EXPECT_EQ(options.realTime, c.realTime);
    }
}

// An unpaced run hands its trace to the system within a second, so a reader that
// follows the file sees frames long before the run ends.
TEST(BusToolsTest, AnUnpacedTraceReachesTheFileWhileTheRunGoesOn) {
    const std::string path = ::testing::TempDir() + "vorncan_unpaced_trace.log";
    vornsim::Runner runner(vornsim::RunnerOptions{});
    BusToolOptions options;
    options.trace = path;
    options.traceStart = 0;
    vornsim::BusTools tools(runner, options);
    ASSERT_TRUE(tools.Start(stderr));
    constexpr sim::Nanos OneMbit = 1000;
    sim::ScriptedPeer sender(runner.Bus(0), OneMbit, {{0, vorntest::Frame(0x123, false, false, 1, {0x45})}});
    sim::RecordingPeer receiver(runner.Bus(0), OneMbit);
    runner.Machine().Advance(1'000'000);

    const auto read = [&path] {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // Only a guard against a hang: the trace comes within a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The trace stamps the frame at the end of its intermission, four bits after the
    // receiver took it.
    EXPECT_EQ(read(), sim::FormatCandumpFrame(receiver.Frames().at(0).at + 4 * OneMbit, "b0",
                                              receiver.Frames().at(0).frame));
    EXPECT_TRUE(tools.Finish(stderr));
}

// A start refused at a later gateway takes away the links the earlier ones made: a
// link left behind would point at a terminal that is gone.
TEST(BusToolsTest, ARefusedStartRemovesTheLinksItMade) {
    const std::string link = ::testing::TempDir() + "vorncan_refused_start_link";
    unlink(link.c_str());
    vornsim::RunnerOptions runnerOptions;
    runnerOptions.boards = 2;
    vornsim::Runner runner(runnerOptions);
    BusToolOptions options;
    options.slcan = true;
    options.slcanBuses = {{"b0", link}, {"b1", ::testing::TempDir() + "vorncan_no_such_dir/link"}};
    std::FILE* messages = std::tmpfile();
    ASSERT_NE(messages, nullptr);
    struct stat st {};
    {
        vornsim::BusTools tools(runner, options);
        ASSERT_FALSE(tools.Start(messages));
        ASSERT_EQ(lstat(link.c_str(), &st), 0) << "the first gateway's link was made";
    }
    EXPECT_NE(lstat(link.c_str(), &st), 0) << link << " is still there";
    std::fclose(messages);
}

}  // namespace
