#include "tools/run/target_client.h"

#include <algorithm>

namespace vornsim {

using Arg = rtss::TargetCpu::ExportArg;

uint16_t TargetClientCalls::Code(const char* name, const std::vector<Arg>& args) {
    const rtss::TargetCpu::HostCall call = cpu_.CallExport(library_, name, args);
    if (!call.returned) {
        throw TargetClientEnded{call.ended};
    }
    return static_cast<uint16_t>(call.eax);
}

uint16_t TargetClientCalls::ActiveBoard(uint32_t board) {
    return Code("CAN_ActiveBoard", {Arg::Word(board)});
}

uint16_t TargetClientCalls::CloseBoard(uint32_t board) {
    return Code("CAN_CloseBoard", {Arg::Word(board)});
}

uint16_t TargetClientCalls::Reset(uint32_t board, uint32_t port) {
    return Code("CAN_Reset", {Arg::Word(board), Arg::Word(port)});
}

uint16_t TargetClientCalls::Init(uint32_t board, uint32_t port) {
    return Code("CAN_Init", {Arg::Word(board), Arg::Word(port)});
}

uint16_t TargetClientCalls::ConfigWithoutStruct(uint32_t board, uint32_t port, uint32_t acceptanceCode,
                                                uint32_t acceptanceMask, uint32_t baudIndex, uint32_t btr0,
                                                uint32_t btr1) {
    return Code("CAN_ConfigWithoutStruct",
                {Arg::Word(board), Arg::Word(port), Arg::Word(acceptanceCode), Arg::Word(acceptanceMask),
                 Arg::Word(baudIndex), Arg::Word(btr0), Arg::Word(btr1)});
}

uint16_t TargetClientCalls::InstallIrq(uint32_t board) {
    return Code("CAN_InstallIrq", {Arg::Word(board)});
}

uint16_t TargetClientCalls::EnableRxIrq(uint32_t board, uint32_t port) {
    return Code("CAN_EnableRxIrq", {Arg::Word(board), Arg::Word(port)});
}

uint16_t TargetClientCalls::ReceiveMsg(uint32_t board, uint32_t port, CanPacket* packet) {
    return Code("CAN_ReceiveMsg", {Arg::Word(board), Arg::Word(port), Arg::Out(packet)});
}

uint16_t TargetClientCalls::SendMsg(uint32_t board, uint32_t port, const CanPacket* packet) {
    return Code("CAN_SendMsg", {Arg::Word(board), Arg::Word(port), Arg::In(packet)});
}

uint16_t TargetClientCalls::Status(uint32_t board, uint32_t port, uint8_t* status) {
    return Code("CAN_Status", {Arg::Word(board), Arg::Word(port), Arg::Out(status)});
}

// As RtPrintf("%s", text) prints it: at most sim::PrintfCap characters.
void TargetClientCalls::Print(const std::string& text) {
    machine_.Print(text.substr(0, std::min(text.size(), sim::PrintfCap)));
}

void TargetClientCalls::Sleep(uint32_t milliseconds) {
    const rtss::TargetCpu::HostCall call = cpu_.Sleep(milliseconds);
    if (!call.returned) {
        throw TargetClientEnded{call.ended};
    }
}

}  // namespace vornsim
