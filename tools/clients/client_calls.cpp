#include "tools/clients/client_calls.h"

#include <dlfcn.h>

#include "platform/rtx.h"

namespace vornsim {
namespace {

template <typename Fn>
bool Bind(Fn& target, const char* name, std::string& missing) {
    target = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
    if (target == nullptr && missing.empty()) {
        missing = name;
    }
    return target != nullptr;
}

}  // namespace

std::string HostClientCalls::Bind() {
    std::string missing;
    vornsim::Bind(activeBoard_, "CAN_ActiveBoard", missing);
    vornsim::Bind(closeBoard_, "CAN_CloseBoard", missing);
    vornsim::Bind(reset_, "CAN_Reset", missing);
    vornsim::Bind(init_, "CAN_Init", missing);
    vornsim::Bind(config_, "CAN_ConfigWithoutStruct", missing);
    vornsim::Bind(installIrq_, "CAN_InstallIrq", missing);
    vornsim::Bind(enableRxIrq_, "CAN_EnableRxIrq", missing);
    vornsim::Bind(receive_, "CAN_ReceiveMsg", missing);
    vornsim::Bind(send_, "CAN_SendMsg", missing);
    vornsim::Bind(status_, "CAN_Status", missing);
    return missing;
}

void HostClientCalls::Print(const std::string& text) {
    RtPrintf("%s", text.c_str());
}

void HostClientCalls::Sleep(uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

}  // namespace vornsim
