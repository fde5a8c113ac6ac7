/* A client that drives port 1 into bus-off while the scenario's noise destroys its
 * sends, and brings it back the way the controller offers: it leaves reset mode, and
 * the controller waits for 128 occurrences of 11 recessive bits, TXERR counting them
 * down, before it takes part again with both counters 0. It then sends one frame to
 * port 2 and closes the board. Exit codes above 0 say which step failed. */
#include "vorncan/rtx.h"
#include "vorncan/vorncan.h"

enum {
    RegMod = 0,
    RegSr = 2,
    ModAfm = 0x08, /* operating mode, single acceptance filter */
    SrBusOff = 0x80,
    Baud1Mbit = 8,
};

static int BusOff(void) {
    return (CAN_InputByte(0, 1, RegSr) & SrBusOff) != 0;
}

int main(int argc, char* argv[]) {
    static const uint8_t data[1] = {0x55};
    (void)argc;
    (void)argv;
    if (CAN_ActiveBoard(0) != CAN_Success ||
        CAN_ConfigWithoutStruct(0, 1, 0, 0xFFFFFFFFU, Baud1Mbit, 0, 0) != CAN_Success ||
        CAN_ConfigWithoutStruct(0, 2, 0, 0xFFFFFFFFU, Baud1Mbit, 0, 0) != CAN_Success) {
        return 1;
    }
    for (int n = 0; n < 1000 && !BusOff(); ++n) {
        CAN_SendWithoutStruct(0, 1, 0, 0x100, 0, 1, data);
    }
    if (!BusOff()) {
        return 2;
    }
    Sleep(10); /* until the noise is over */
    CAN_OutputByte(0, 1, RegMod, ModAfm);
    Sleep(5); /* the recovery takes 1.408 ms at 1 Mbit/s */
    if (BusOff()) {
        return 3;
    }
    if (CAN_SendWithoutStruct(0, 1, 0, 0x101, 0, 1, data) != CAN_Success) {
        return 4;
    }
    CAN_CloseBoard(0);
    return 0;
}
