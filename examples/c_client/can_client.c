/* A client of the VORN-CAN library in plain C. It activates board 0, sets up ports 1
 * and 2 at 1 Mbit/s accepting every frame, installs the library's interrupt routine
 * so that port 2 receives into its ring, sends a few frames from port 1 and prints
 * what port 2 received. Ports 1 and 2 of a board share one bus, so every frame port 1
 * sends arrives at port 2.
 *
 * Build it with the CMakeLists.txt beside it, against the installed package, and run
 * it with `vorncan-sim --client=can_client.so`. */
#include <stdint.h>

#include "vorncan/rtx.h"
#include "vorncan/vorncan.h"

enum {
    Board = 0,
    SendPort = 1,
    ReceivePort = 2,
    BaudIndex1Mbps = 8,
    FrameCount = 4,
    WaitMilliseconds = 100
};

/* Prints a failed call's result; returns nonzero when the call succeeded. */
static int Succeeded(const char* call, uint32_t port, uint16_t result) {
    if (result != CAN_Success) {
        RtPrintf("%s (port %u) failed: result %u\n", call, (unsigned)port, (unsigned)result);
    }
    return result == CAN_Success;
}

static int SetUpPort(uint32_t port) {
    return Succeeded("CAN_Reset", port, CAN_Reset(Board, port)) &&
           Succeeded("CAN_Init", port, CAN_Init(Board, port)) &&
           Succeeded("CAN_ConfigWithoutStruct", port,
                     CAN_ConfigWithoutStruct(Board, port, 0, 0xFFFFFFFFu, BaudIndex1Mbps, 0, 0));
}

/* Frame n of the test: standard and extended identifiers, one remote frame. */
static CanPacket TestFrame(uint8_t n) {
    CanPacket frame = {0};
    frame.extended = (uint8_t)(n % 2);
    frame.id = frame.extended ? 0x1ABC0000u + n : 0x100u + n;
    frame.rtr = (uint8_t)(n == 3);
    frame.length = (uint8_t)(n * 2 + 1);
    for (uint8_t i = 0; i < 8; ++i) {
        frame.data[i] = (uint8_t)(0x10 * n + i);
    }
    return frame;
}

static void PrintFrame(const char* what, const CanPacket* frame) {
    RtPrintf("%s %s %08X [%u]", what, frame->extended ? "ext" : "std", (unsigned)frame->id,
             (unsigned)frame->length);
    if (frame->rtr) {
        RtPrintf(" remote");
    } else {
        for (uint8_t i = 0; i < frame->length && i < 8; ++i) {
            RtPrintf(" %02X", (unsigned)frame->data[i]);
        }
    }
    RtPrintf("\n");
}

int main(int argc, char* argv[]) {
    uint8_t ports = 0;
    CanPacket frame;
    uint64_t lastStamp = 0;
    int received = 0;
    int inOrder = 1;
    (void)argc;
    (void)argv;

    RtPrintf("VORN-CAN library version %04X, %u board(s)\n", (unsigned)CAN_GetDllVersion(),
             (unsigned)CAN_TotalBoard());
    if (!Succeeded("CAN_ActiveBoard", 0, CAN_ActiveBoard(Board))) {
        return 1;
    }
    if (!Succeeded("CAN_GetCardPortNum", 0, CAN_GetCardPortNum(Board, &ports)) || ports < ReceivePort) {
        RtPrintf("board %u has %u port(s); this client needs two\n", (unsigned)Board, (unsigned)ports);
        CAN_CloseBoard(Board);
        return 1;
    }
    RtPrintf("board %u active, %u ports\n", (unsigned)Board, (unsigned)ports);
    if (!SetUpPort(SendPort) || !SetUpPort(ReceivePort) ||
        !Succeeded("CAN_InstallIrq", 0, CAN_InstallIrq(Board)) ||
        !Succeeded("CAN_EnableRxIrq", ReceivePort, CAN_EnableRxIrq(Board, ReceivePort))) {
        CAN_CloseBoard(Board);
        return 1;
    }

    for (uint8_t n = 0; n < FrameCount; ++n) {
        frame = TestFrame(n);
        if (!Succeeded("CAN_SendMsg", SendPort, CAN_SendMsg(Board, SendPort, &frame))) {
            CAN_CloseBoard(Board);
            return 1;
        }
        PrintFrame("sent    ", &frame);
    }

    /* The interrupt routine fills the ring as the frames arrive; wait for all. */
    for (int waited = 0; CAN_RxMsgCount(Board, ReceivePort) < FrameCount && waited < WaitMilliseconds; ++waited) {
        Sleep(1);
    }
    while (CAN_ReceiveMsg(Board, ReceivePort, &frame) == CAN_Success) {
        PrintFrame("received", &frame);
        inOrder = inOrder && frame.timestamp >= lastStamp;
        lastStamp = frame.timestamp;
        ++received;
    }
    RtPrintf("%d of %d frames received%s\n", received, FrameCount, inOrder ? ", timestamps in order" : "");

    CAN_CloseBoard(Board);
    return received == FrameCount ? 0 : 1;
}
