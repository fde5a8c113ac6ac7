// vorncan-sim: runs the receive test program against the library on a simulated
// real-time machine. See UsageText for the options.
#include <cstdio>

#include "tools/runner.h"

int main(int argc, char* argv[]) {
    const vornsim::CommandLine line = vornsim::ParseCommandLine(argc, argv);
    if (line.help) {
        std::fputs(vornsim::UsageText, stdout);
        return 0;
    }
    if (!line.error.empty()) {
        std::fprintf(stderr, "vorncan-sim: %s\n%s", line.error.c_str(), vornsim::UsageText);
        return 2;
    }

    vornsim::Runner runner(line.options);
    const vornsim::RunResult result = runner.Run();
    if (!result.programStarted) {
        std::fprintf(stderr, "vorncan-sim: rxtest not started: %s\n", result.notStarted.c_str());
    }
    vornsim::PrintSummary(result, line.options, stderr);
    return result.programExit == 0U ? 0 : 1;
}
