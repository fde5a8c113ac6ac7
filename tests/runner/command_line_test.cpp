// The runner's command line: every option lands in its field in both spellings, and
// bad values, conflicts and meaningless combinations are refused with one line.
#include "tools/cli/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/parse_args.h"

namespace vorntest {
namespace {

using vornsim::CommandLine;
using vornsim::PullRule;
using vornsim::RunnerOptions;

CommandLine Parse(const std::vector<std::string>& args) {
    return vorntest::ParseArgs(args);
}

struct OptionCase {
    std::vector<std::string> args;
    std::function<bool(const RunnerOptions&)> holds;
};

TEST(CommandLineTest, NoArgumentsGiveTheDefaultRun) {
    const CommandLine line = Parse({});
    ASSERT_EQ(line.error, "");
    EXPECT_FALSE(line.help);
    EXPECT_FALSE(line.version);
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
        {{"--boards=3"}, [](const RunnerOptions& o) { return o.boards == 3; }},
        {{"--boards", "3"}, [](const RunnerOptions& o) { return o.boards == 3; }},
        {{"--boards=0"}, [](const RunnerOptions& o) { return o.boards == 0; }},
        {{"--ports=4"}, [](const RunnerOptions& o) { return o.ports == 4; }},
        {{"--ports", "1"}, [](const RunnerOptions& o) { return o.ports == 1; }},
        {{"--bridge=9030"}, [](const RunnerOptions& o) { return o.bridge == 0x9030; }},
        {{"--pull-after=0"},
         [](const RunnerOptions& o) { return o.pull == PullRule::AfterFrames && o.pullAfterFrames == 0; }},
        {{"--pull-after", "010"},
         [](const RunnerOptions& o) { return o.pullAfterFrames == 10; }},  // not octal
        {{"--pull-at=1.5"},
         [](const RunnerOptions& o) { return o.pull == PullRule::AtTime && o.pullAt == 1'500'000'000; }},
        {{"--pull-at=0.000000001"}, [](const RunnerOptions& o) { return o.pullAt == 1; }},
        {{"--pull-at", "86400"}, [](const RunnerOptions& o) { return o.pullAt == 86'400'000'000'000; }},
        {{"--no-pull"}, [](const RunnerOptions& o) { return o.pull == PullRule::Never; }},
        {{"--peer-rate=500"}, [](const RunnerOptions& o) { return o.peerRate == 500'000; }},
        {{"--peer-rate", "10"}, [](const RunnerOptions& o) { return o.peerRate == 10'000; }},
        {{"--read-cost=40"}, [](const RunnerOptions& o) { return o.readCost == 40; }},
        {{"--read-cost", "100000"}, [](const RunnerOptions& o) { return o.readCost == 100'000; }},
        {{"--write-cost=0"}, [](const RunnerOptions& o) { return o.writeCost == 0; }},
        {{"--irq=thread"},
         [](const RunnerOptions& o) { return o.delivery == sim::InterruptDelivery::Thread; }},
        {{"--real-time"}, [](const RunnerOptions& o) { return o.realTime; }},
        {{"--image-dir=/tmp/images"}, [](const RunnerOptions& o) { return o.imageDir == "/tmp/images"; }},
        {{"--image-dir", "./--odd"}, [](const RunnerOptions& o) { return o.imageDir == "./--odd"; }},
        {{"--images=rtss"}, [](const RunnerOptions& o) { return o.images == "rtss" && o.imageDir.empty(); }},
        {{"--images", "/opt/images"}, [](const RunnerOptions& o) { return o.images == "/opt/images"; }},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.args.front());
        const CommandLine line = Parse(c.args);
        EXPECT_EQ(line.error, "");
        EXPECT_TRUE(c.holds(line.options));
    }
}

struct RefusedCase {
    std::vector<std::string> args;
    const char* error;  // what the one line says, in part
};

TEST(CommandLineTest, MistakesAreRefusedWithOneLine) {
    const RefusedCase cases[] = {
        // values out of range or of the wrong kind
        {{"--boards=9"}, "--boards: '9' is not a whole number from 0 to 8"},
        {{"--ports=3"}, "--ports: '3' is not one of 1|2|4"},
        {{"--bridge=9054"}, "--bridge"},
        {{"--pull-after=-1"}, "--pull-after: '-1'"},
        {{"--pull-after=0x10"}, "--pull-after: '0x10'"},
        {{"--pull-after=100000001"}, "--pull-after"},
        {{"--pull-after=99999999999999999999"}, "--pull-after"},
        {{"--pull-at=1."}, "--pull-at"},
        {{"--pull-at=.5"}, "--pull-at"},
        {{"--pull-at=1.0000000001"}, "--pull-at"},
        {{"--pull-at=86400.000000001"}, "--pull-at"},
        {{"--duration=0"}, "--duration: '0' is not a time in seconds above 0 and up to 86400"},
        {{"--duration=0.000000000"}, "--duration"},
        {{"--peer-rate=300"}, "--peer-rate: '300' is not one of 10|20|50|125|250|500|800|1000"},
        {{"--peer-rate="}, "--peer-rate"},
        {{"--read-cost=0"}, "--read-cost: '0' is not a whole number from 40 to 100000"},
        {{"--read-cost=0", "--write-cost=0"}, "--read-cost"},
        {{"--read-cost=39"}, "--read-cost"},
        {{"--write-cost=100001"}, "--write-cost"},
        {{"--irq=polled"}, "--irq: 'polled' is not one of inline|thread"},
        {{"--image-dir="}, "--image-dir"},
        // the shape of the line
        {{"--no-pull=1"}, "--no-pull takes no value"},
        {{"--boards"}, "--boards"},
        {{"--boards=2", "--boards=3"}, "--boards"},
        {{"--image-dir", "--real-time"}, "--image-dir: '--real-time' is not a name"},
        {{"--frobnicate"}, "--frobnicate"},
        {{"rxtest"}, "rxtest"},
        // conflicts and combinations that mean nothing
        {{"--no-pull", "--pull-after=5"}, "--pull-after excludes --no-pull"},
        {{"--pull-at=1", "--pull-after=5"}, "--pull-after excludes --pull-at"},
        {{"--pull-at=1", "--no-pull"}, "--pull-at excludes --no-pull"},
        {{"--ports=1", "--peer-rate=500"}, "--peer-rate sets port 2, which --ports=1 leaves out"},
        {{"--boards=0", "--peer-rate=500"}, "--peer-rate needs board 0"},
        {{"--boards=0", "--pull-after=5"}, "--pull-after needs board 0"},
        {{"--images=rtss", "--image-dir=/tmp"}, "--image-dir excludes --images"},
    };
    for (const RefusedCase& c : cases) {
        std::string args;
        for (const std::string& arg : c.args) {
            args += arg + " ";
        }
        SCOPED_TRACE(args);
        const std::string error = Parse(c.args).error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(CommandLineTest, HelpAndVersionAreRecognised) {
    EXPECT_TRUE(Parse({"--help"}).help);
    EXPECT_TRUE(Parse({"-h"}).help);
    EXPECT_TRUE(Parse({"--version"}).version);
    EXPECT_EQ(vornsim::VersionText().rfind("vorncan-sim ", 0), 0U);
}

TEST(CommandLineTest, HelpShowsEachOptionWithItsValueAndBounds) {
    const std::string help = vornsim::HelpText();
    for (const char* shown : {"Usage: vorncan-sim [option...]", "\n  --boards=N ", "0 to 8", "\n  --no-pull ",
                              "\n  --pull-after=N ", "0 to 100000000", "\n  --read-cost=NS ", "40 to 100000",
                              "\n  --peer-rate=KBITS ", "\n  --irq=inline|thread ", "\n  --trace=FILE ",
                              "\n  --slcan-for=SECONDS ", "\n  --images=rtss|DIR ", "\n  --version ",
                              "\n  -h, --help ", "Exit status:"}) {
        EXPECT_NE(help.find(shown), std::string::npos) << shown;
    }
    std::size_t start = 0;
    for (std::size_t end = help.find('\n'); end != std::string::npos;
         end = help.find('\n', start = end + 1)) {
        EXPECT_LE(end - start, 80U) << help.substr(start, end - start);
    }
}

}  // namespace
}  // namespace vorntest
