// The driver library linked with the simulator: the library's process scans a machine
// with two boards, and the exports then report them.
#include <cstdio>

#include "platform/rtx.h"
#include "sim/chips/vorn_board.h"
#include "sim/machine/machine.h"
#include "vorncan/vorncan.h"

extern "C" int32_t RTAPI VornLibraryEntry(uint32_t first, void* second);

int main() {
    sim::Machine machine;
    sim::CurrentMachine current(machine);
    sim::AddBoard(machine, 0, 0, 0, {});
    sim::AddBoard(machine, 0, 1, 0, {});
    const std::shared_ptr<sim::Process> library = machine.StartProcess("VORNCAN_RTX", VornLibraryEntry);
    const bool resident = library->WaitSettled() == sim::Process::State::Suspended;
    uint8_t ports = 0;
    const bool found = CAN_TotalBoard() == 2 && CAN_GetCardPortNum(1, &ports) == CAN_Success && ports == 2;
    library->Terminate();
    library->WaitExit();
    if (!resident || !found) {
        std::fprintf(stderr, "driver_consumer: the library did not record the two boards\n");
        return 1;
    }
    std::printf("driver_consumer: 2 boards of 2 ports\n");
    return 0;
}
