// Runs the example client through the runner library: the client ends with exit
// code 0 after its frames crossed board 0's bus.
#include <cstdio>

#include "tools/report/summary.h"
#include "tools/run/runner.h"

int main() {
    vornsim::RunnerOptions options;
    options.imageDir = IMAGE_DIR;
    options.echoConsole = false;
    vornsim::UseClient(options, CLIENT_IMAGE);
    vornsim::Runner runner(options);
    const vornsim::RunResult result = runner.Run();
    if (result.programExit != 0U || result.buses.empty() || result.buses[0].frames != 4) {
        std::fprintf(stderr, "runner_consumer: unexpected run\n%s", result.console.c_str());
        vornsim::PrintSummary(result, options, stderr);
        return 1;
    }
    std::printf("runner_consumer: %s ended with exit code 0 after %llu frames\n", options.programName.c_str(),
                static_cast<unsigned long long>(result.buses[0].frames));
    return 0;
}
