/* A client that activates board 0 and initialises ports 1 and 2 without configuring
 * them: their timing registers keep the 0 and 0 of a reset controller, which is no
 * rate of the bus they are on. It then waits and ends with exit code 0. */
#include "vorncan/rtx.h"
#include "vorncan/vorncan.h"

int main(int argc, char* argv[]) {
    (void)argc;
    (void)argv;
    if (CAN_ActiveBoard(0) != CAN_Success || CAN_Init(0, 1) != CAN_Success || CAN_Init(0, 2) != CAN_Success) {
        return 1;
    }
    Sleep(20);
    CAN_CloseBoard(0);
    return 0;
}
