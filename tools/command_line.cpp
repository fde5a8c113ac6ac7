// The runner's command line.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/bit_timing.h"
#include "driver/board_table.h"
#include "tools/runner.h"

namespace vornsim {

const char UsageText[] =
    "Usage: vorncan-sim [option...]\n"
    "\n"
    "Plays the real-time machine: starts the VORN-CAN library (VORNCAN_RTX) on a\n"
    "simulated machine, then the receive test program rxtest against it. The RTX\n"
    "console goes to stdout exactly as the programs print it; a summary of the run\n"
    "goes to stderr. With no option: one 2-port board whose ports share one bus; the\n"
    "cable of port 1 is pulled after 10000 frames, so rxtest's sends start to fail\n"
    "and it ends as on the bench.\n"
    "\n"
    "Board layout\n"
    "  --boards=N           boards in PCI slots 0..N-1 of bus 0, 1 to 8 (default 1)\n"
    "  --ports=N            ports per board: 1, 2 or 4 (default 2); the ports of a\n"
    "                       board share one bus of their own\n"
    "  --bridge=9050|9030   the boards' PCI bridge (default 9050)\n"
    "\n"
    "Cable of board 0's port 1\n"
    "  --pull-after=N       pull it after N frames on its bus (default 10000; 0: pull\n"
    "                       it before the run, so no send ever succeeds)\n"
    "  --pull-at=SECONDS    pull it at this virtual time instead (at the first\n"
    "                       machine event at or after it)\n"
    "  --no-pull            never pull it: rxtest then runs until interrupted\n"
    "\n"
    "Peer\n"
    "  --peer-rate=KBITS    board 0's port 2 runs at this bit rate whatever it is\n"
    "                       configured to: 10, 20, 50, 125, 250, 500, 800 or 1000\n"
    "                       (default: as configured, 1000)\n"
    "\n"
    "Machine\n"
    "  --read-cost=NS       virtual time of one register read (default 500)\n"
    "  --write-cost=NS      virtual time of one register write (default 150)\n"
    "  --irq=inline|thread  interrupt delivery: inline at the access or bus event\n"
    "                       that raises the line (deterministic, default), or on a\n"
    "                       real interrupt thread\n"
    "  --real-time          pace virtual time to the wall clock (the default run then\n"
    "                       takes about 90 s)\n"
    "  --image-dir=DIR      where VORNCAN_RTX.so and rxtest.so are (default: the\n"
    "                       runner's own directory)\n"
    "  -h, --help           this text\n"
    "\n"
    "Exit status: 0 when the client program (rxtest, the monitor or a client image,\n"
    "see --client below) ran and ended with exit code 0, 1 when it did not start or\n"
    "ended otherwise, 2 for a bad option.\n";

namespace {

bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed > max) {
        return false;
    }
    value = parsed;
    return true;
}

// Seconds with up to nine decimals, as nanoseconds.
bool ParseSeconds(const std::string& text, sim::Nanos& ns) {
    const size_t dot = text.find('.');
    uint64_t whole = 0;
    if (!ParseNumber(text.substr(0, dot), UINT64_MAX / 1'000'000'000 - 1, whole)) {
        return false;
    }
    uint64_t fraction = 0;
    if (dot != std::string::npos) {
        std::string digits = text.substr(dot + 1);
        if (digits.empty() || digits.size() > 9 || !ParseNumber(digits, UINT64_MAX, fraction)) {
            return false;
        }
        for (size_t n = digits.size(); n < 9; ++n) {
            fraction *= 10;
        }
    }
    ns = whole * 1'000'000'000 + fraction;
    return true;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const argv[]) {
    CommandLine line;
    RunnerOptions& o = line.options;
    bool pullGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        const bool hasValue = eq != std::string::npos;
        uint64_t n = 0;
        bool ok = true;
        pullGiven = pullGiven || name == "--pull-after" || name == "--pull-at" || name == "--no-pull";
        if (name == "-h" || name == "--help") {
            line.help = true;
        } else if (name == "--boards" && hasValue) {
            ok = ParseNumber(value, vorncan::MaxBoards, n) && n >= 1;
            o.boards = static_cast<uint32_t>(n);
        } else if (name == "--ports" && hasValue) {
            ok = ParseNumber(value, 4, n) && (n == 1 || n == 2 || n == 4);
            o.ports = static_cast<int>(n);
        } else if (name == "--bridge" && hasValue) {
            ok = value == "9050" || value == "9030";
            o.bridge = value == "9030" ? 0x9030 : 0x9050;
        } else if (name == "--pull-after" && hasValue) {
            ok = ParseNumber(value, UINT64_MAX, n);
            o.pull = PullRule::AfterFrames;
            o.pullAfterFrames = n;
        } else if (name == "--pull-at" && hasValue) {
            ok = ParseSeconds(value, o.pullAt);
            o.pull = PullRule::AtTime;
        } else if (name == "--no-pull" && !hasValue) {
            o.pull = PullRule::Never;
        } else if (name == "--peer-rate" && hasValue) {
            ok = ParseNumber(value, UINT32_MAX / 1000, n);
            o.peerRate = static_cast<uint32_t>(n * 1000);
            bool known = false;
            for (const vorncan::BaudRow& row : vorncan::BaudTable) {
                known = known || row.bitRate == o.peerRate;
            }
            ok = ok && known;
        } else if (name == "--read-cost" && hasValue) {
            ok = ParseNumber(value, UINT32_MAX, n);
            o.readCost = n;
        } else if (name == "--write-cost" && hasValue) {
            ok = ParseNumber(value, UINT32_MAX, n);
            o.writeCost = n;
        } else if (name == "--irq" && hasValue) {
            ok = value == "inline" || value == "thread";
            o.delivery = value == "thread" ? sim::InterruptDelivery::Thread : sim::InterruptDelivery::Inline;
        } else if (name == "--real-time" && !hasValue) {
            o.realTime = true;
        } else if (name == "--image-dir" && hasValue && !value.empty()) {
            o.imageDir = value;

        } else if (ParseBusToolOption(name, value, hasValue, line.tools, ok)) {
            // traces, replay and the slcan gateway (tools/bus_tool_options.h)
        } else {
            line.error = "unknown option " + arg;
            return line;
        }
        if (!ok) {
            line.error = "bad value in " + arg;
            return line;
        }
    }
    // The cable is pulled by default to end rxtest's send loop; a client of the
    // user's keeps its cable unless a pull option asks otherwise.
    if (line.tools.client == ClientProgram::Image && !pullGiven) {
        o.pull = PullRule::Never;
    }
    return line;
}

}  // namespace vornsim
