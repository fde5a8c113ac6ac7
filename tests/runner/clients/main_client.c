/* A client image with a main: it prints its arguments and the board count the library
 * reports, and ends with exit code 3. */
#include "vorncan/rtx.h"
#include "vorncan/vorncan.h"

int main(int argc, char* argv[]) {
    RtPrintf("%s: %d argument(s), %u board(s)\n", argv[0], argc, (unsigned)CAN_TotalBoard());
    return argv[argc] == 0 ? 3 : 4;
}
