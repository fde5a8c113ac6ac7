// Scenario files: what a good file lays out, and a fault in a bad one refused with its
// line and nothing taken.
#include "tools/scenario/scenario.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/bit_timing.h"

namespace {

using vornsim::ParseScenario;
using vornsim::PortRef;
using vornsim::Scenario;
using vornsim::ScenarioEvent;

Scenario Parse(const std::string& text) {
    std::string error;
    const std::optional<Scenario> scenario = ParseScenario(text, "s.toml", error);
    EXPECT_TRUE(scenario) << error;
    return scenario.value_or(Scenario{});
}

TEST(ScenarioTest, EmptyFileIsTheDefaultMachine) {
    const Scenario s = Parse("");
    ASSERT_EQ(s.boards.size(), 1U);
    EXPECT_EQ(s.boards[0].ports, 2);
    EXPECT_EQ(s.boards[0].bridge, 0x9050);
    ASSERT_EQ(s.buses.size(), 1U);
    EXPECT_EQ(s.buses[0].name, "b0");
    EXPECT_EQ(s.buses[0].ports, (std::vector<PortRef>{{0, 1}, {0, 2}}));
    EXPECT_TRUE(s.events.empty());
    EXPECT_FALSE(s.endAt || s.endAfterFrames);
}

TEST(ScenarioTest, WiringPeersAndTimelineAreRead) {
    const Scenario s = Parse(R"(
[[board]]
ports = 4
bridge = 9030
[[board]]
ports = 1
[[bus]]
name = "body"
ports = ["0.1", "1.1"]
bitrate = 500
[[bus]]
name = "chassis"
ports = ["0.3"]
[[peer]]
name = "ecu"
bus = "body"
acknowledge = false
[[event]]
at = 0.5
action = "send"
peer = "ecu"
id = [0x1ABCDEF, 7]
extended = true
data = [1, 0xFF]
dlc = 12
period = 0.001
count = 3
[[event]]
after_frames = 2
frames_on = "chassis"
action = "pull"
port = "0.3"
[[event]]
at = 1.25
action = "ack-on"
peer = "ecu"
[end]
at = 2
frames = 100
[client]
program = "monitor"
)");
    ASSERT_EQ(s.boards.size(), 2U);
    EXPECT_EQ(s.boards[0].bridge, 0x9030);
    EXPECT_EQ(s.boards[1].ports, 1);
    ASSERT_EQ(s.buses.size(), 2U);
    EXPECT_EQ(s.buses[0].bitRate, 500'000U);
    EXPECT_EQ(s.buses[1].ports, (std::vector<PortRef>{{0, 3}}));
    ASSERT_EQ(s.peers.size(), 1U);
    EXPECT_EQ(s.peers[0].bitRate, 500'000U);  // the bus's
    EXPECT_FALSE(s.peers[0].acknowledges);
    ASSERT_EQ(s.events.size(), 3U);
    const ScenarioEvent& send = s.events[0];
    EXPECT_EQ(send.at, 500'000'000U);
    EXPECT_EQ(send.ids, (std::vector<uint32_t>{0x1ABCDEF, 7}));
    EXPECT_TRUE(send.frame.extended);
    EXPECT_EQ(send.frame.dlc, 12);
    EXPECT_EQ(send.frame.data[1], 0xFF);
    EXPECT_EQ(send.period, 1'000'000U);
    EXPECT_EQ(send.count, 3U);
    EXPECT_EQ(s.events[1].action, ScenarioEvent::Action::Pull);
    EXPECT_EQ(s.events[1].afterFrames, 2U);
    EXPECT_EQ(s.events[1].frameBus, 1U);
    EXPECT_EQ(s.events[2].action, ScenarioEvent::Action::AckOn);
    EXPECT_EQ(s.endAt, 2'000'000'000U);
    EXPECT_EQ(s.endAfterFrames, 100U);
    EXPECT_EQ(s.client, "monitor");
}

struct BadFile {
    const char* name;
    const char* text;
    const char* error;  // the whole message
};

// A peer on b0 for the events below to name.
#define PEER "[[peer]]\nname = \"p\"\nbus = \"b0\"\n"

const BadFile BadFiles[] = {
    {"unknown key at the top", "[[board]]\nports = 2\n[machine]\nx = 1\n",
     "s.toml:3: unknown key 'machine' in the scenario"},
    {"unknown key in a table", "[[board]]\nports = 2\nport = 1\n",
     "s.toml:3: unknown key 'port' in [[board]]"},
    {"three ports", "[[board]]\nports = 3\n", "s.toml:2: 'ports' must be 1, 2 or 4"},
    {"ports as text", "[[board]]\nports = \"2\"\n", "s.toml:2: 'ports' must be a whole number from 1 to 4"},
    {"bridge", "[[board]]\nbridge = 9054\n", "s.toml:2: 'bridge' must be 9050 or 9030"},
    {"bit rate", "[[bus]]\nname = \"b0\"\nbitrate = 100\n",
     "s.toml:3: 'bitrate' must be one of 10, 20, 50, 125, 250, 500, 800, 1000 (kbit/s)"},
    {"port beyond the board", "[[bus]]\nname = \"b0\"\nports = [\"0.3\"]\n",
     "s.toml:3: no port 0.3: the scenario has 1 board(s), board 0 has 2 port(s)"},
    {"port written badly", "[[bus]]\nname = \"b0\"\nports = [\"0-1\"]\n",
     "s.toml:3: a port is written \"BOARD.PORT\", as \"0.1\""},
    {"port on two buses",
     "[[bus]]\nname = \"a\"\nports = [\"0.1\"]\n[[bus]]\nname = \"b\"\nports = [\"0.1\"]\n",
     "s.toml:6: port 0.1 is on bus a already"},
    {"peer on no bus", "[[peer]]\nname = \"p\"\nbus = \"can9\"\n", "s.toml:3: no bus named can9"},
    {"event without a time", PEER "[[event]]\naction = \"ack-off\"\npeer = \"p\"\n",
     "s.toml:4: an event needs either 'at' (seconds) or 'after_frames'"},
    {"unknown action", PEER "[[event]]\nat = 1\naction = \"jump\"\n",
     "s.toml:6: unknown action 'jump': send, pull, plug, ack-off, ack-on, corrupt, dominant or noise"},
    {"key of another action", PEER "[[event]]\nat = 1\naction = \"ack-off\"\npeer = \"p\"\nid = 1\n",
     "s.toml:8: 'id' does not go with action ack-off"},
    {"negative time", PEER "[[event]]\nat = -1\naction = \"ack-off\"\npeer = \"p\"\n",
     "s.toml:5: 'at' must be a time in seconds from 0 to 86400"},
    {"events out of order",
     PEER "[[event]]\nat = 2\naction = \"ack-off\"\npeer = \"p\"\n[[event]]\nat = 1.5\naction = "
          "\"ack-on\"\npeer = \"p\"\n",
     "s.toml:9: events out of order: this one is due at 1.5 s, before the one on line 4 (2 s)"},
    {"frame events out of order",
     "[[event]]\nafter_frames = 5\naction = \"pull\"\nport = \"0.1\"\n"
     "[[event]]\nafter_frames = 4\naction = \"plug\"\nport = \"0.1\"\n",
     "s.toml:6: events out of order: this one is due after 4 frames on bus b0, before the one on line 1 (5)"},
    {"standard id too wide", PEER "[[event]]\nat = 0\naction = \"send\"\npeer = \"p\"\nid = 0x800\n",
     "s.toml:8: an identifier must be from 0 to 0x7FF (standard)"},
    {"nine data bytes",
     PEER "[[event]]\nat = 0\naction = \"send\"\npeer = \"p\"\nid = 1\ndata = [1,2,3,4,5,6,7,8,9]\n",
     "s.toml:9: 'data' must be a list of at most 8 bytes, as [0x11, 0x22]"},
    {"byte too big", PEER "[[event]]\nat = 0\naction = \"send\"\npeer = \"p\"\nid = 1\ndata = [256]\n",
     "s.toml:9: 'data' must be a whole number from 0 to 255"},
    {"remote frame with data",
     PEER "[[event]]\nat = 0\naction = \"send\"\npeer = \"p\"\nid = 1\nrtr = true\ndata = [1]\n",
     "s.toml:10: a remote frame carries no data"},
    {"a pattern without a period",
     PEER "[[event]]\nat = 0\naction = \"send\"\npeer = \"p\"\nid = 1\ncount = 2\n",
     "s.toml:4: more than one frame needs a 'period' above 0"},
    {"pull of a port on no bus",
     "[[bus]]\nname = \"b0\"\nports = [\"0.1\"]\n[[event]]\nat = 0\naction = \"pull\"\nport = \"0.2\"\n",
     "s.toml:7: port 0.2 is on no bus"},
    {"noise beyond certainty", "[[event]]\nat = 0\naction = \"noise\"\nbus = \"b0\"\nrate = 1.5\n",
     "s.toml:5: 'rate' must be a probability from 0 to 1"},
    {"a corruption on no bus", "[[event]]\nat = 0\naction = \"corrupt\"\nbit = 3\n",
     "s.toml:1: [[event]] needs 'bus'"},
    {"an empty end", "[end]\n", "s.toml:1: [end] needs 'at' (seconds), 'frames', or both"},
    // an end at no time would leave the run without an end
    {"an end at 0 s", "[end]\nat = 0\n", "s.toml:2: 'at' in [end] must be above 0"},
    {"an end that rounds to 0 ns", "[end]\nat = 1e-300\n", "s.toml:2: 'at' in [end] must be above 0"},
    // a port in digits alone, not what sscanf would make of it
    {"port with a blank", "[[bus]]\nname = \"b0\"\nports = [\" 0.1\"]\n",
     "s.toml:3: a port is written \"BOARD.PORT\", as \"0.1\""},
    {"port with a sign", "[[bus]]\nname = \"b0\"\nports = [\"0.+2\"]\n",
     "s.toml:3: a port is written \"BOARD.PORT\", as \"0.1\""},
    // a bus's name is its interface in traces, a peer's goes into the summary's lines
    {"bus name with a blank", "[[bus]]\nname = \"my bus\"\n",
     "s.toml:2: a bus is named with 1 to 15 letters, digits, '_', '-' or '.': its name is its interface in "
     "traces"},
    {"bus name with a line break", "[[bus]]\nname = \"a\\nb\"\n", "s.toml:2: a bus is named with 1 to 15 "},
    {"bus name with markup", "[[bus]]\nname = \"a<b>&\\\"c\"\n", "s.toml:2: a bus is named with 1 to 15 "},
    {"bus name longer than an interface's", "[[bus]]\nname = \"sixteen_letters_\"\n",
     "s.toml:2: a bus is named with 1 to 15 "},
    {"peer name with a line break", "[[peer]]\nname = \"p\\nq\"\nbus = \"b0\"\n",
     "s.toml:2: a peer's name holds no control characters"},
    {"board number that wraps", "[[bus]]\nname = \"b0\"\nports = [\"4294967296.1\"]\n",
     "s.toml:3: a port is written \"BOARD.PORT\", as \"0.1\""},
    {"board as a table", "[board]\nports = 2\n", "s.toml:1: 'board' must be written as [[board]] tables"},
    {"not TOML", "[[board]\nports = 2\n", "s.toml:1: "},
};

TEST(ScenarioTest, FaultsAreRefusedWithTheirLine) {
    for (const BadFile& bad : BadFiles) {
        SCOPED_TRACE(bad.name);
        std::string error;
        EXPECT_FALSE(ParseScenario(bad.text, "s.toml", error));
        if (std::string(bad.error).back() == ' ') {
            EXPECT_EQ(error.rfind(bad.error, 0), 0U) << error;  // the parser's own words follow
        } else {
            EXPECT_EQ(error, bad.error);
        }
    }
}

// The README's scenario, as it is shown there.
TEST(ScenarioTest, ReadmeScenarioIsGood) {
    std::ifstream in(README_PATH);
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const size_t start = readme.find("```toml\n");
    ASSERT_NE(start, std::string::npos);
    const size_t end = readme.find("```", start + 8);
    const Scenario s = Parse(readme.substr(start + 8, end - start - 8));
    EXPECT_EQ(s.events.size(), 3U);
    EXPECT_EQ(s.client, "monitor");
}

// The README's [[bus]] lists every bit rate a bus may have, and only those.
TEST(ScenarioTest, ReadmeListsTheBusBitRates) {
    std::ifstream in(README_PATH);
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const size_t line = readme.find("bitrate = 1000            # kbit/s");
    ASSERT_NE(line, std::string::npos);
    std::istringstream comment(readme.substr(line + 35, readme.find('\n', line) - line - 35));
    std::vector<uint32_t> listed;
    for (std::string word; comment >> word;) {
        if (std::isdigit(static_cast<unsigned char>(word[0])) != 0) {
            listed.push_back(static_cast<uint32_t>(std::stoul(word)) * 1000);
        }
    }
    std::vector<uint32_t> accepted;
    for (const vorncan::BaudRow& row : vorncan::BaudTable) {
        accepted.push_back(row.bitRate);
        std::string error;
        EXPECT_TRUE(ParseScenario(
            "[[bus]]\nname = \"b\"\nbitrate = " + std::to_string(row.bitRate / 1000) + "\n", "s.toml", error))
            << error;
    }
    EXPECT_EQ(listed, accepted);
}

TEST(ScenarioTest, MissingFileOrNoFileIsRefused) {
    // A directory reads as an empty file (the default machine, run without an end) and
    // /dev/zero never ends: neither may be taken for a scenario.
    const std::pair<const char*, const char*> cases[] = {
        {"/nonexistent/s.toml", "cannot read /nonexistent/s.toml: No such file or directory"},
        {"/tmp", "/tmp is a directory, not a scenario file"},
        {"/dev/zero", "/dev/zero is not a regular file or a pipe"},
        {"/dev/null", "/dev/null is not a regular file or a pipe"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_FALSE(vornsim::ReadScenario(path, error));
        EXPECT_EQ(error, message);
    }
}

}  // namespace
