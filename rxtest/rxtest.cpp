// The receive test program: brings up ports 1 and 2 of board 0 at 1 Mbit/s with
// interrupt reception, sends one fixed frame on port 1 until sending has failed for
// a long unbroken stretch, and reports its counters and the time the run took.
//
// Plain C-style code on purpose: no exceptions, no allocation, nothing beyond the
// library's exports and the platform's console, clock, sleep and exit. The same file
// is built for the real target.
#include "platform/rtx.h"
#include "vorncan/vorncan.h"

extern "C" int RxTestMain(int argc, char* argv[]);
extern "C" int32_t RTAPI RxTestEntry(uint32_t first, void* second);

namespace {

constexpr uint8_t TestPort = 1;
constexpr uint8_t PeerPort = 2;
constexpr uint8_t BaudIndex1Mbps = 8;
constexpr uint32_t AcceptAllCode = 0;
constexpr uint32_t AcceptAllMask = 0xFFFFFFFF;

// Sends that may fail in a row after the last success before the loop gives up. The
// sanitizer builds of the tests make it shorter (the failure phase repeats one path,
// 5000 status reads per send, which is what makes a run long there).
#if defined(VORNCAN_RXTEST_IDLE_SENDS)
constexpr uint16_t IdleSends = VORNCAN_RXTEST_IDLE_SENDS;
#else
constexpr uint16_t IdleSends = 34464;
#endif

constexpr uint32_t TestFrameId = 0x12345678;
constexpr uint8_t TestFrameLength = 8;

// Program-wide state, as the program is loaded: both times 0.
uint8_t boardNumber;
uint8_t baudIndex;
uint64_t startTime;
uint64_t endTime;
CanPacket testFrame;

// Closes the board after a set-up call failed. Its result is of no interest here.
void CloseAfterFailure() {
    static_cast<void>(CAN_CloseBoard(boardNumber));
}

// The set-up calls in their order; false (after the call's message and, except for
// the activation, a close) when one of them fails.
bool SetUpBoard() {
    uint16_t r = CAN_ActiveBoard(0);
    if (r != CAN_Success) {
        RtPrintf("CAN_ActiveBoard Error ret = %d \n", static_cast<int>(r));
        return false;
    }
    r = CAN_Reset(boardNumber, TestPort);
    if (r != CAN_Success) {
        RtPrintf("CAN_Reset Port 1 Error ret = %d \n", static_cast<int>(r));
        CloseAfterFailure();
        return false;
    }
    r = CAN_Reset(boardNumber, PeerPort);
    if (r != CAN_Success) {
        RtPrintf("CAN_Reset Port 2 Error ret = %d \n", static_cast<int>(r));
        CloseAfterFailure();
        return false;
    }
    r = CAN_Init(boardNumber, TestPort);
    if (r != CAN_Success) {
        RtPrintf("CAN_Init Port 1 Error ret = %d \n", static_cast<int>(r));
        CloseAfterFailure();
        return false;
    }
    r = CAN_Init(boardNumber, PeerPort);
    if (r != CAN_Success) {
        RtPrintf("CAN_Init Port 2 Error ret = %d \n", static_cast<int>(r));
        CloseAfterFailure();
        return false;
    }
    r = CAN_ConfigWithoutStruct(boardNumber, TestPort, AcceptAllCode, AcceptAllMask, baudIndex, 0, 0);
    if (r != CAN_Success) {
        RtPrintf("CAN_ConfigWithoutStruct Port 1 Error ret = %d\n", static_cast<int>(r));
        CloseAfterFailure();
        return false;
    }
    r = CAN_ConfigWithoutStruct(boardNumber, PeerPort, AcceptAllCode, AcceptAllMask, baudIndex, 0, 0);
    if (r != CAN_Success) {
        RtPrintf("CAN_ConfigWithoutStruct Port 2 Error ret = %d\n", static_cast<int>(r));
        CloseAfterFailure();
        return false;
    }
    r = CAN_InstallIrq(boardNumber);
    if (r != CAN_Success) {
        RtPrintf("CAN_InstallIrq Error ret = %d\n", static_cast<int>(r));
        CloseAfterFailure();
        return false;
    }
    r = CAN_EnableRxIrq(boardNumber, TestPort);
    if (r != CAN_Success) {
        RtPrintf("CAN_EnableRxIrq Port 1 Error ret = %d\n", static_cast<int>(r));
        CloseAfterFailure();
        return false;
    }
    r = CAN_EnableRxIrq(boardNumber, PeerPort);
    if (r != CAN_Success) {
        RtPrintf("CAN_EnableRxIrq Port 2 Error ret = %d\n", static_cast<int>(r));
        CloseAfterFailure();
        return false;
    }
    return true;
}

// An 11-bit data frame of eight bytes 1..8; its timestamp is never looked at.
void BuildTestFrame() {
    testFrame.extended = 0;
    testFrame.id = TestFrameId;
    testFrame.rtr = 0;
    testFrame.length = TestFrameLength;
    for (uint8_t i = 0; i < TestFrameLength; ++i) {
        testFrame.data[i] = static_cast<uint8_t>(i + 1);
    }
}

}  // namespace

extern "C" int RxTestMain(int /*argc*/, char* /*argv*/[]) {
    RtPrintf("**********VORN-CAN Receive Test!**********\n");
    RtPrintf("VORN-CAN Board Number 0:\n");
    RtPrintf("BaudRate 1 Mbps:\n");
    boardNumber = 0;
    baudIndex = BaudIndex1Mbps;
    if (!SetUpBoard()) {
        return 0;
    }

    BuildTestFrame();
    RtPrintf("Start to send and receive...\r\n");
    RtPrintf("Test 10000 Msg Cnt:");

    // Both counts wrap from 65535 to 0; a success that finds the count at 0 starts
    // the timing again.
    uint16_t sendOk = 0;
    uint16_t sendError = 0;
    const uint16_t receiveOk = 0;
    const uint16_t receiveError = 0;
    uint16_t idle = IdleSends;
    for (;;) {
        const uint16_t r = CAN_SendMsg(boardNumber, TestPort, &testFrame);
        if (r != CAN_Success) {
            ++sendError;
        } else {
            if (sendOk == 0) {
                RtGetClockTime(RtClockSystem, &startTime);
            }
            ++sendOk;
            idle = IdleSends;
        }
        Sleep(0);
        const uint16_t left = idle;
        --idle;
        if (left == 0) {
            break;
        }
    }

    RtGetClockTime(RtClockSystem, &endTime);
    RtPrintf("Send OK: %u , Send Error: %u \n", static_cast<unsigned>(sendOk),
             static_cast<unsigned>(sendError));
    RtPrintf("Rece OK: %u , Rece Error: %u \n", static_cast<unsigned>(receiveOk),
             static_cast<unsigned>(receiveError));
    // The elapsed time goes out as its low 32 bits, whatever width the format's type has.
    const uint32_t elapsed = static_cast<uint32_t>(endTime - startTime);
    RtPrintf("Total Time: %lu \n", static_cast<unsigned long>(elapsed));
    static_cast<void>(CAN_CloseBoard(boardNumber));
    ExitProcess(0);
}

namespace {

// The program start-up: main's result is the process's exit code, as the runtime
// makes it when main returns.
int32_t RTAPI ProgramStartup(uint32_t /*first*/, void* /*second*/) {
    ExitProcess(static_cast<uint32_t>(RxTestMain(0, nullptr)));
}

}  // namespace

// With a nonzero first argument the platform takes the start-up routine and calls it
// later; with zero the entry runs the start-up itself.
extern "C" int32_t RTAPI RxTestEntry(uint32_t first, void* second) {
    if (first != 0) {
        return _RtssAttachProcessW(first, second, ProgramStartup);
    }
    ProgramStartup(first, second);
    return -1;
}
