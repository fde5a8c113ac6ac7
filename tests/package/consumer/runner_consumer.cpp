// Runs the example client through the runner's front: the client ends with exit code 0
// after its frames crossed board 0's bus.
#include <cstdio>

#include "tools/run/simulation.h"

int main() {
    vornsim::SimulationOptions options;
    options.imageDir = IMAGE_DIR;
    options.clientImage = CLIENT_IMAGE;
    options.echoConsole = false;
    const vornsim::SimulationResult result = vornsim::RunSimulation(options);
    if (result.programExit != 0U || result.buses.empty() || result.buses[0].frames != 4 ||
        result.programName != "can_client") {
        std::fprintf(stderr, "runner_consumer: unexpected run of %s (%s)\n%s", result.programName.c_str(),
                     result.notStarted.c_str(), result.console.c_str());
        return 1;
    }
    std::printf("runner_consumer: %s ended with exit code 0 after %llu frames\n", result.programName.c_str(),
                static_cast<unsigned long long>(result.buses[0].frames));
    return 0;
}
