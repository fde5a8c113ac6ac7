/* A program for the real target: it reports the boards the library found, sends one
 * frame from port 1 to port 2 of board 0 and prints what port 2 received. It includes
 * <windows.h> first, as a program built with the target's own headers does. */
#include <windows.h>

#include <stdint.h>

#include "vorncan/rtx.h"
#include "vorncan/vorncan.h"

int32_t VORNCAN_CALL RtssClientEntry(uint32_t first, void* second);

int32_t VORNCAN_CALL RtssClientEntry(uint32_t first, void* second) {
    const CanPortConfig config = {0, 0xFFFFFFFFu, 8, 0, 0, 0};
    CanPacket out = {0};
    CanPacket in = {0};
    uint16_t code = 0;
    uint32_t port = 0;
    (void)first;
    (void)second;
    RtPrintf("%u board(s)\n", (unsigned)CAN_TotalBoard());
    code = CAN_ActiveBoard(0);
    for (port = 1; port <= 2 && code == CAN_Success; ++port) {
        code = CAN_Reset(0, port);
        code = code == CAN_Success ? CAN_Init(0, port) : code;
        code = code == CAN_Success ? CAN_Config(0, port, &config) : code;
    }
    if (code != CAN_Success) {
        RtPrintf("set-up failed: %u\n", (unsigned)code);
        ExitProcess(1);
    }
    out.id = 0x123;
    out.length = 2;
    out.data[0] = 0xCA;
    out.data[1] = 0xFE;
    RtPrintf("sent: %u\n", (unsigned)CAN_SendMsg(0, 1, &out));
    Sleep(1);
    code = CAN_ReceiveMsg(0, 2, &in);
    RtPrintf("received: %u, id %x, %u bytes %02x %02x\n", (unsigned)code, (unsigned)in.id, (unsigned)in.length,
             in.data[0], in.data[1]);
    CAN_CloseBoard(0);
    ExitProcess(code == CAN_Success ? 0 : 1);
    return 0;
}
