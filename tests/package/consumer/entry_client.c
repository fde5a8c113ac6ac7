/* A client whose entry is a process entry, as the receive test program's is: started
 * with a nonzero first argument it hands its start-up routine to the platform, which
 * then runs it; the start-up routine ends the process with exit code 0. */
#include "vorncan/rtx.h"
#include "vorncan/vorncan.h"

static int32_t RTAPI Startup(uint32_t first, void* second) {
    (void)first;
    (void)second;
    RtPrintf("entry_client: %u board(s)\n", (unsigned)CAN_TotalBoard());
    ExitProcess(0);
}

int32_t RTAPI RxTestEntry(uint32_t first, void* second) {
    if (first != 0) {
        return _RtssAttachProcessW(first, second, Startup);
    }
    return Startup(first, second);
}
