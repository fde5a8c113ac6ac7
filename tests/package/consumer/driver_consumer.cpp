// The driver library linked into the program and started by the runner's front as
// the library's process on a machine with two boards; a client entry of the program's
// own then reads what the exports report.
#include <cstdio>

#include "tools/run/simulation.h"
#include "vorncan/rtx.h"
#include "vorncan/vorncan.h"

extern "C" int32_t RTAPI VornLibraryEntry(uint32_t first, void* second);

namespace {

bool found = false;

int32_t RTAPI CountBoards(uint32_t /*first*/, void* /*second*/) {
    uint8_t ports = 0;
    found = CAN_TotalBoard() == 2 && CAN_GetCardPortNum(1, &ports) == CAN_Success && ports == 2;
    return found ? 0 : 1;
}

}  // namespace

int main() {
    vornsim::SimulationOptions options;
    options.imageDir = IMAGE_DIR;
    options.boards = 2;
    options.pull = vornsim::CablePull::Never;
    options.echoConsole = false;
    options.libraryEntry = VornLibraryEntry;
    options.programEntry = CountBoards;
    options.programName = "count_boards";
    const vornsim::SimulationResult result = vornsim::RunSimulation(options);
    if (!result.libraryResident || result.programExit != 0U || !found) {
        std::fprintf(stderr, "driver_consumer: the library did not record the two boards (%s)\n",
                     result.notStarted.c_str());
        return 1;
    }
    std::printf("driver_consumer: 2 boards of 2 ports\n");
    return 0;
}
