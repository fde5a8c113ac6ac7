// vorncan-sim: runs the receive test program against the library on a simulated
// real-time machine. See HelpText() for the options.
#include <cstdio>

#include "tools/bus_tools.h"
#include "tools/command_line.h"
#include "tools/runner.h"

int main(int argc, char* argv[]) {
    const vornsim::CommandLine line = vornsim::ParseCommandLine(argc, argv);
    if (line.help) {
        std::fputs(vornsim::HelpText().c_str(), stdout);
        return 0;
    }
    if (line.version) {
        std::printf("%s\n", vornsim::VersionText().c_str());
        return 0;
    }
    if (!line.error.empty()) {
        std::fprintf(stderr, "vorncan-sim: %s (see vorncan-sim --help)\n", line.error.c_str());
        return 2;
    }

    vornsim::RunnerOptions options = line.options;
    vornsim::ApplyBusToolOptions(line.tools, options);
    vornsim::Runner runner(options);
    vornsim::BusTools tools(runner, line.tools);
    if (!tools.Start(stderr)) {
        return 2;
    }
    const vornsim::RunResult result = runner.Run();
    const bool traced = tools.Finish(stderr);
    if (!result.programStarted) {
        std::fprintf(stderr, "vorncan-sim: %s not started: %s\n", options.programName.c_str(),
                     result.notStarted.c_str());
    }
    vornsim::PrintSummary(result, options, stderr);
    tools.PrintSummary(stderr);
    return result.programExit == 0U && traced ? 0 : 1;
}
