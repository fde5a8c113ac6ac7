/* A client that calls every one of the library's 29 exports on the default machine
 * (board 0, ports 1 and 2 on one bus) and prints each call's result and outputs. The
 * rtss build links it against the client import library as exports_client.rtss; the
 * host build makes the same file a loadable image, so both consoles can be compared
 * line by line. Each call is made before the outputs it writes are printed. */
#include <stdint.h>

#include "vorncan/rtx.h"
#include "vorncan/vorncan.h"

#define Board 0u
#define Talk 1u
#define Listen 2u

int32_t VORNCAN_CALL ExportsClientEntry(uint32_t first, void* second);

static void PrintPacket(const char* call, uint16_t result, const CanPacket* p) {
    RtPrintf("%s = %u: ext %u id %x rtr %u len %u data %02x %02x %02x %02x %02x %02x %02x %02x stamp %llu\n",
             call, (unsigned)result, (unsigned)p->extended, (unsigned)p->id, (unsigned)p->rtr,
             (unsigned)p->length, p->data[0], p->data[1], p->data[2], p->data[3], p->data[4], p->data[5],
             p->data[6], p->data[7], (unsigned long long)p->timestamp);
}

static void Calls(void) {
    uint32_t v = 0, d = 0, sv = 0, ss = 0, r = 0, irq = 0, id = 0, hi = 0, lo = 0;
    uint8_t ports = 0, status = 0, flag = 0, ext = 0, rtr = 0, len = 0;
    uint8_t data[8] = {0};
    const uint8_t bytes[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    const CanPortConfig config = {0, 0xFFFFFFFFu, 8, 0, 0, 0};
    CanPacket out = {0};
    CanPacket in = {0};
    uint64_t freq = 0;
    uint16_t result = 0;
    int i = 0;

    RtPrintf("GetDllVersion = %x\n", (unsigned)CAN_GetDllVersion());
    RtPrintf("TotalBoard = %u\n", (unsigned)CAN_TotalBoard());
    freq = CAN_GetSystemFreq();
    RtPrintf("GetSystemFreq = %llu\n", (unsigned long long)freq);
    result = CAN_GetBoardInf(Board, &v, &d, &sv, &ss, &r, &irq);
    RtPrintf("GetBoardInf(0) = %u: %x %x %x %x %x %u\n", (unsigned)result, (unsigned)v, (unsigned)d,
             (unsigned)sv, (unsigned)ss, (unsigned)r, (unsigned)irq);
    RtPrintf("GetBoardInf(8) = %u\n", (unsigned)CAN_GetBoardInf(8, &v, &d, &sv, &ss, &r, &irq));
    result = CAN_GetCardPortNum(Board, &ports);
    RtPrintf("GetCardPortNum = %u: %u\n", (unsigned)result, (unsigned)ports);
    RtPrintf("BoardIsActive = %u\n", (unsigned)CAN_BoardIsActive(Board));
    RtPrintf("ActiveBoard = %u\n", (unsigned)CAN_ActiveBoard(Board));
    RtPrintf("BoardIsActive = %u\n", (unsigned)CAN_BoardIsActive(Board));
    RtPrintf("Reset(1) = %u, Reset(2) = %u, Reset(5) = %u\n", (unsigned)CAN_Reset(Board, Talk),
             (unsigned)CAN_Reset(Board, Listen), (unsigned)CAN_Reset(Board, 5));
    RtPrintf("Init(1) = %u, Init(2) = %u\n", (unsigned)CAN_Init(Board, Talk),
             (unsigned)CAN_Init(Board, Listen));
    RtPrintf("ConfigWithoutStruct(1) = %u\n",
             (unsigned)CAN_ConfigWithoutStruct(Board, Talk, 0, 0xFFFFFFFFu, 8, 0, 0));
    RtPrintf("Config(2) = %u\n", (unsigned)CAN_Config(Board, Listen, &config));
    result = CAN_Status(Board, Talk, &status);
    RtPrintf("Status(1) = %u: %x\n", (unsigned)result, (unsigned)status);
    RtPrintf("InputByte(1, 6) = %x\n", (unsigned)CAN_InputByte(Board, Talk, 6));
    CAN_OutputByte(Board, Talk, 29, 0x11);
    RtPrintf("OutputByte(1, 29); InputByte(1, 29) = %x\n", (unsigned)CAN_InputByte(Board, Talk, 29));
    RtPrintf("ClearDataOverrun(2) = %u\n", (unsigned)CAN_ClearDataOverrun(Board, Listen));

    RtPrintf("SendWithoutStruct(1) = %u\n",
             (unsigned)CAN_SendWithoutStruct(Board, Talk, 0, 0x123, 0, 5, bytes));
    RtPrintf("RxMsgCount(2) = %u\n", (unsigned)CAN_RxMsgCount(Board, Listen));
    result = CAN_ReceiveWithoutStruct(Board, Listen, &ext, &id, &rtr, &len, data, &hi, &lo);
    RtPrintf(
        "ReceiveWithoutStruct(2) = %u: ext %u id %x rtr %u len %u data %02x %02x %02x %02x %02x stamp %u "
        "%u\n",
        (unsigned)result, (unsigned)ext, (unsigned)id, (unsigned)rtr, (unsigned)len, data[0], data[1],
        data[2], data[3], data[4], (unsigned)hi, (unsigned)lo);
    out.extended = 1;
    out.id = 0x1ABCDEF;
    out.length = 8;
    for (i = 0; i < 8; ++i) {
        out.data[i] = (uint8_t)(0x40 + i);
    }
    RtPrintf("SendMsg(1) = %u\n", (unsigned)CAN_SendMsg(Board, Talk, &out));
    result = CAN_ReceiveMsg(Board, Listen, &in);
    PrintPacket("ReceiveMsg(2)", result, &in);
    RtPrintf("ReceiveMsg(2) again = %u\n", (unsigned)CAN_ReceiveMsg(Board, Listen, &in));

    RtPrintf("InstallIrq = %u\n", (unsigned)CAN_InstallIrq(Board));
    result = CAN_IrqStatus(Board, &flag);
    RtPrintf("IrqStatus = %u: %u\n", (unsigned)result, (unsigned)flag);
    RtPrintf("EnableRxIrq(2) = %u\n", (unsigned)CAN_EnableRxIrq(Board, Listen));
    result = CAN_RxIrqStatus(Board, Listen, &flag);
    RtPrintf("RxIrqStatus(2) = %u: %u\n", (unsigned)result, (unsigned)flag);
    for (i = 0; i < 3; ++i) {
        out.id = (uint32_t)(0x100 + i);
        out.extended = 0;
        RtPrintf("SendMsg(1) = %u\n", (unsigned)CAN_SendMsg(Board, Talk, &out));
    }
    RtPrintf("RxMsgCount(2) = %u\n", (unsigned)CAN_RxMsgCount(Board, Listen));
    result = CAN_ReceiveMsg(Board, Listen, &in);
    PrintPacket("ReceiveMsg(2)", result, &in);
    RtPrintf("ClearSoftBuffer(2) = %u\n", (unsigned)CAN_ClearSoftBuffer(Board, Listen));
    RtPrintf("RxMsgCount(2) = %u\n", (unsigned)CAN_RxMsgCount(Board, Listen));
    RtPrintf("DisableRxIrq(2) = %u\n", (unsigned)CAN_DisableRxIrq(Board, Listen));
    result = CAN_RxIrqStatus(Board, Listen, &flag);
    RtPrintf("RxIrqStatus(2) = %u: %u\n", (unsigned)result, (unsigned)flag);
    RtPrintf("RemoveIrq = %u\n", (unsigned)CAN_RemoveIrq(Board));
    result = CAN_IrqStatus(Board, &flag);
    RtPrintf("IrqStatus = %u: %u\n", (unsigned)result, (unsigned)flag);
    RtPrintf("CloseBoard = %u\n", (unsigned)CAN_CloseBoard(Board));
    RtPrintf("BoardIsActive = %u\n", (unsigned)CAN_BoardIsActive(Board));
    CAN_Exit(Board);
    RtPrintf("Exit; ActiveBoard = %u\n", (unsigned)CAN_ActiveBoard(Board));
    CAN_Exit(Board);
}

static int32_t VORNCAN_CALL ExportsClientStartup(uint32_t first, void* second) {
    (void)first;
    (void)second;
    Calls();
    ExitProcess(0);
    return 0;
}

int32_t VORNCAN_CALL ExportsClientEntry(uint32_t first, void* second) {
    return _RtssAttachProcessW(first, second, ExportsClientStartup);
}
