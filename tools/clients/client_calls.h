// What a built-in client calls: the library's exports it uses and the platform
// operations it needs, whichever build of the library serves them. With the host
// images the exports are bound by name in the calling process (HostClientCalls); with
// the PE images the runner calls them in the image on the emulated processor. A call
// under which the client's process ends (a bus fault, a fault of the emulated
// processor) does not come back: the process's end unwinds the client.
#pragma once

#include <cstdint>
#include <string>

#include "vorncan/vorncan.h"

namespace vornsim {

class ClientCalls {
  public:
    virtual ~ClientCalls() = default;
    ClientCalls() = default;
    ClientCalls(const ClientCalls&) = delete;
    ClientCalls& operator=(const ClientCalls&) = delete;

    virtual uint16_t ActiveBoard(uint32_t board) = 0;
    virtual uint16_t CloseBoard(uint32_t board) = 0;
    virtual uint16_t Reset(uint32_t board, uint32_t port) = 0;
    virtual uint16_t Init(uint32_t board, uint32_t port) = 0;
    virtual uint16_t ConfigWithoutStruct(uint32_t board, uint32_t port, uint32_t acceptanceCode,
                                         uint32_t acceptanceMask, uint32_t baudIndex, uint32_t btr0,
                                         uint32_t btr1) = 0;
    virtual uint16_t InstallIrq(uint32_t board) = 0;
    virtual uint16_t EnableRxIrq(uint32_t board, uint32_t port) = 0;
    virtual uint16_t ReceiveMsg(uint32_t board, uint32_t port, CanPacket* packet) = 0;
    virtual uint16_t SendMsg(uint32_t board, uint32_t port, const CanPacket* packet) = 0;
    virtual uint16_t Status(uint32_t board, uint32_t port, uint8_t* status) = 0;

    // The platform: a line on the console (RtPrintf), and Sleep.
    virtual void Print(const std::string& text) = 0;
    virtual void Sleep(uint32_t milliseconds) = 0;
};

// The exports bound by name in the calling process, as the loader binds a program's
// imports; the platform operations are the host's.
class HostClientCalls final : public ClientCalls {
  public:
    // Binds every export; the name of the first one the library lacks, or empty.
    std::string Bind();

    uint16_t ActiveBoard(uint32_t board) override { return activeBoard_(board); }
    uint16_t CloseBoard(uint32_t board) override { return closeBoard_(board); }
    uint16_t Reset(uint32_t board, uint32_t port) override { return reset_(board, port); }
    uint16_t Init(uint32_t board, uint32_t port) override { return init_(board, port); }
    uint16_t ConfigWithoutStruct(uint32_t board, uint32_t port, uint32_t acceptanceCode,
                                 uint32_t acceptanceMask, uint32_t baudIndex, uint32_t btr0,
                                 uint32_t btr1) override {
        return config_(board, port, acceptanceCode, acceptanceMask, baudIndex, btr0, btr1);
    }
    uint16_t InstallIrq(uint32_t board) override { return installIrq_(board); }
    uint16_t EnableRxIrq(uint32_t board, uint32_t port) override { return enableRxIrq_(board, port); }
    uint16_t ReceiveMsg(uint32_t board, uint32_t port, CanPacket* packet) override {
        return receive_(board, port, packet);
    }
    uint16_t SendMsg(uint32_t board, uint32_t port, const CanPacket* packet) override {
        return send_(board, port, packet);
    }
    uint16_t Status(uint32_t board, uint32_t port, uint8_t* status) override {
        return status_(board, port, status);
    }
    void Print(const std::string& text) override;
    void Sleep(uint32_t milliseconds) override;

  private:
    decltype(&CAN_ActiveBoard) activeBoard_ = nullptr;
    decltype(&CAN_CloseBoard) closeBoard_ = nullptr;
    decltype(&CAN_Reset) reset_ = nullptr;
    decltype(&CAN_Init) init_ = nullptr;
    decltype(&CAN_ConfigWithoutStruct) config_ = nullptr;
    decltype(&CAN_InstallIrq) installIrq_ = nullptr;
    decltype(&CAN_EnableRxIrq) enableRxIrq_ = nullptr;
    decltype(&CAN_ReceiveMsg) receive_ = nullptr;
    decltype(&CAN_SendMsg) send_ = nullptr;
    decltype(&CAN_Status) status_ = nullptr;
};

}  // namespace vornsim
