// A built-in client on the PE images: its host code calls the library image's exports
// on the emulated processor, from the thread that runs it, with the records it passes
// marshalled into the processor's memory and back. A call under which the client's
// process ends throws TargetClientEnded, which the runner takes as the process's end.
#pragma once

#include <string>

#include "sim/machine/machine.h"
#include "tools/clients/client_calls.h"
#include "tools/rtss/target_cpu.h"

namespace vornsim {

struct TargetClientEnded {
    rtss::Outcome outcome;
};

class TargetClientCalls final : public ClientCalls {
  public:
    TargetClientCalls(rtss::TargetCpu& cpu, const rtss::LoadedImage& library, sim::Machine& machine)
        : cpu_(cpu), library_(library), machine_(machine) {}

    uint16_t ActiveBoard(uint32_t board) override;
    uint16_t CloseBoard(uint32_t board) override;
    uint16_t Reset(uint32_t board, uint32_t port) override;
    uint16_t Init(uint32_t board, uint32_t port) override;
    uint16_t ConfigWithoutStruct(uint32_t board, uint32_t port, uint32_t acceptanceCode,
                                 uint32_t acceptanceMask, uint32_t baudIndex, uint32_t btr0,
                                 uint32_t btr1) override;
    uint16_t InstallIrq(uint32_t board) override;
    uint16_t EnableRxIrq(uint32_t board, uint32_t port) override;
    uint16_t ReceiveMsg(uint32_t board, uint32_t port, CanPacket* packet) override;
    uint16_t SendMsg(uint32_t board, uint32_t port, const CanPacket* packet) override;
    uint16_t Status(uint32_t board, uint32_t port, uint8_t* status) override;
    void Print(const std::string& text) override;
    void Sleep(uint32_t milliseconds) override;

  private:
    // A result code: the low 16 bits of EAX, as a uint16_t return leaves it.
    uint16_t Code(const char* name, const std::vector<rtss::TargetCpu::ExportArg>& args);

    rtss::TargetCpu& cpu_;
    const rtss::LoadedImage& library_;
    sim::Machine& machine_;
};

}  // namespace vornsim
