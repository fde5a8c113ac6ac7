// The runner's command line: every option lands in its field, bad values are refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/parse_args.h"
#include "tools/runner.h"

namespace vorntest {
namespace {

using vornsim::CommandLine;
using vornsim::PullRule;
using vornsim::RunnerOptions;

CommandLine Parse(const std::vector<std::string>& args) {
    return vorntest::ParseArgs(args);
}

struct OptionCase {
    const char* arg;
    std::function<bool(const RunnerOptions&)> holds;
};

TEST(CommandLineTest, NoArgumentsGiveTheDefaultRun) {
    const CommandLine line = Parse({});
    ASSERT_EQ(line.error, "");
    EXPECT_FALSE(line.help);
    EXPECT_EQ(line.options.boards, 1U);
    EXPECT_EQ(line.options.ports, 2);
    EXPECT_EQ(line.options.bridge, 0x9050);
    EXPECT_EQ(line.options.pull, PullRule::AfterFrames);
    EXPECT_EQ(line.options.pullAfterFrames, 10000U);
    EXPECT_EQ(line.options.peerRate, 0U);
    EXPECT_EQ(line.options.readCost, 500U);
    EXPECT_EQ(line.options.writeCost, 150U);
    EXPECT_EQ(line.options.delivery, sim::InterruptDelivery::Inline);
    EXPECT_FALSE(line.options.realTime);
}

TEST(CommandLineTest, EveryOptionLandsInItsField) {
    const OptionCase cases[] = {
        {"--boards=3", [](const RunnerOptions& o) { return o.boards == 3; }},
        {"--ports=4", [](const RunnerOptions& o) { return o.ports == 4; }},
        {"--bridge=9030", [](const RunnerOptions& o) { return o.bridge == 0x9030; }},
        {"--pull-after=0",
         [](const RunnerOptions& o) { return o.pull == PullRule::AfterFrames && o.pullAfterFrames == 0; }},
        {"--pull-at=1.5",
         [](const RunnerOptions& o) { return o.pull == PullRule::AtTime && o.pullAt == 1'500'000'000; }},
        {"--pull-at=0.000000001", [](const RunnerOptions& o) { return o.pullAt == 1; }},
        {"--pull-at=2", [](const RunnerOptions& o) { return o.pullAt == 2'000'000'000; }},
        {"--no-pull", [](const RunnerOptions& o) { return o.pull == PullRule::Never; }},
        {"--peer-rate=500", [](const RunnerOptions& o) { return o.peerRate == 500'000; }},
        {"--read-cost=2000", [](const RunnerOptions& o) { return o.readCost == 2000; }},
        {"--write-cost=0", [](const RunnerOptions& o) { return o.writeCost == 0; }},
        {"--irq=thread", [](const RunnerOptions& o) { return o.delivery == sim::InterruptDelivery::Thread; }},
        {"--real-time", [](const RunnerOptions& o) { return o.realTime; }},
        {"--image-dir=/tmp/images", [](const RunnerOptions& o) { return o.imageDir == "/tmp/images"; }},
    };
    for (const OptionCase& c : cases) {
        const CommandLine line = Parse({c.arg});
        EXPECT_EQ(line.error, "") << c.arg;
        EXPECT_TRUE(c.holds(line.options)) << c.arg;
    }
}

TEST(CommandLineTest, BadValuesAreRefused) {
    for (const char* arg :
         {"--boards=0", "--boards=9", "--ports=3", "--bridge=9054", "--pull-after=-1", "--pull-after=x",
          "--pull-at=1.", "--pull-at=.5", "--pull-at=1.0000000001", "--peer-rate=300",
          "--peer-rate=", "--irq=polled", "--no-pull=1", "--boards", "--frobnicate"}) {
        EXPECT_NE(Parse({arg}).error, "") << arg;
    }
}

TEST(CommandLineTest, HelpIsRecognised) {
    EXPECT_TRUE(Parse({"--help"}).help);
    EXPECT_TRUE(Parse({"-h"}).help);
}

}  // namespace
}  // namespace vorntest
