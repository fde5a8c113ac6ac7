#include "tests/runner/call_trace.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "sim/machine/machine.h"
#include "vorncan/vorncan.h"

namespace vorntest {
namespace {

std::vector<LibraryCall> trace;

sim::Nanos Now() {
    return sim::Machine::Current()->Now();
}

// The library image's own export: the next definition after this executable's. Looked
// up at every call, since every run loads the image afresh.
template <typename Fn>
Fn Forward(const char* name) {
    void* target = dlsym(RTLD_NEXT, name);
    if (target == nullptr) {
        std::fprintf(stderr, "call trace: no library image provides %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(target);
}

template <typename Call>
uint16_t Record(const char* name, uint32_t board, uint32_t port, Call call) {
    const sim::Nanos entered = Now();
    const uint16_t result = call();
    trace.push_back(LibraryCall{name, board, port, result, entered, Now()});
    return result;
}

}  // namespace

const std::vector<LibraryCall>& CallTrace() {
    return trace;
}
void ClearCallTrace() {
    trace.clear();
}

}  // namespace vorntest

using vorntest::Forward;
using vorntest::Record;

extern "C" uint16_t VORNCAN_CALL CAN_ActiveBoard(uint32_t board) {
    return Record("ActiveBoard", board, 0,
                  [&] { return Forward<decltype(&CAN_ActiveBoard)>("CAN_ActiveBoard")(board); });
}

extern "C" uint16_t VORNCAN_CALL CAN_CloseBoard(uint32_t board) {
    return Record("CloseBoard", board, 0,
                  [&] { return Forward<decltype(&CAN_CloseBoard)>("CAN_CloseBoard")(board); });
}

extern "C" uint16_t VORNCAN_CALL CAN_Reset(uint32_t board, uint32_t port) {
    return Record("Reset", board, port,
                  [&] { return Forward<decltype(&CAN_Reset)>("CAN_Reset")(board, port); });
}

extern "C" uint16_t VORNCAN_CALL CAN_Init(uint32_t board, uint32_t port) {
    return Record("Init", board, port, [&] { return Forward<decltype(&CAN_Init)>("CAN_Init")(board, port); });
}

extern "C" uint16_t VORNCAN_CALL CAN_ConfigWithoutStruct(uint32_t board, uint32_t port,
                                                         uint32_t acceptanceCode, uint32_t acceptanceMask,
                                                         uint32_t baudIndex, uint32_t btr0, uint32_t btr1) {
    return Record("ConfigWithoutStruct", board, port, [&] {
        return Forward<decltype(&CAN_ConfigWithoutStruct)>("CAN_ConfigWithoutStruct")(
            board, port, acceptanceCode, acceptanceMask, baudIndex, btr0, btr1);
    });
}

extern "C" uint16_t VORNCAN_CALL CAN_InstallIrq(uint32_t board) {
    return Record("InstallIrq", board, 0,
                  [&] { return Forward<decltype(&CAN_InstallIrq)>("CAN_InstallIrq")(board); });
}

extern "C" uint16_t VORNCAN_CALL CAN_EnableRxIrq(uint32_t board, uint32_t port) {
    return Record("EnableRxIrq", board, port,
                  [&] { return Forward<decltype(&CAN_EnableRxIrq)>("CAN_EnableRxIrq")(board, port); });
}

extern "C" uint16_t VORNCAN_CALL CAN_SendMsg(uint32_t board, uint32_t port, const CanPacket* packet) {
    return Record("SendMsg", board, port,
                  [&] { return Forward<decltype(&CAN_SendMsg)>("CAN_SendMsg")(board, port, packet); });
}
