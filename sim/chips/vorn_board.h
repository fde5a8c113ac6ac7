// A VORN-CAN board as the simulated machine sees it: a PCI function (the bridge's
// configuration header), its BARs and the devices behind them: the bridge's local
// configuration registers (BAR0, and BAR1 as I/O), port 1's window with the port
// reset register (BAR2) and the windows of ports 2..4 (BAR3..BAR5). The PCI
// interrupt is the bridge's, fed by the wired-OR interrupt outputs of the ports.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/chips/plx_bridge.h"
#include "sim/chips/sja1000.h"
#include "sim/machine/device.h"
#include "sim/machine/machine.h"

namespace sim {

struct BoardLayout {
    uint16_t vendorId = 0x10B5;
    uint16_t deviceId = 0x9050;
    uint16_t subVendorId = 0x2129;
    uint16_t subSystemId = 0xC200;
    // BAR0..BAR5 as the configuration header shows them; the default layout when
    // unset: BAR0 bridge registers, BAR1 the bridge's I/O-mapped copy, BAR2 port 1
    // (512 bytes, port reset register at 0x1FF), BAR3..BAR5 ports 2..4, zero beyond
    // the board's ports.
    std::optional<std::array<uint32_t, 6>> bars;
    uint8_t interruptLine = 11;
    uint8_t headerType = 0;
    // Controllers fitted; by default bits 8-11 of the subsystem ID (at most 4).
    std::optional<int> ports;
};

// Window sizes of the BARs.
inline constexpr uint32_t BarSize[6] = {128, 128, 512, 128, 128, 128};

// The default BAR values of the board placed as the n-th default board.
std::array<uint32_t, 6> DefaultBars(uint32_t n, int ports);

// The board reports every change of its interrupt line to the machine, as its bridge
// does to it, as long as every output wired to the bridge reports its own changes.
class Board : public PciFunction, private InterruptInput {
  public:
    Board(Machine& machine, const BoardLayout& layout, uint32_t index);
    ~Board() override;

    void ReadConfig(uint32_t offset, uint8_t* buffer, uint32_t length) override;
    Device* Decode(uint64_t address, uint32_t& offset, bool& ioSpace) override;
    bool InterruptAsserted() override;
    uint8_t InterruptLine() override { return layout_.interruptLine; }

    const BoardLayout& Layout() const { return layout_; }
    const std::array<uint32_t, 6>& Bars() const { return bars_; }
    int Ports() const { return ports_; }
    // The device behind a BAR (null for a zero BAR).
    Device* BarDevice(int bar);
    // The window devices: the bridge's registers, and port n's window (n from 1; port
    // 1's window is 512 bytes: its controller at 0..127, PORTRST at 0x1FF).
    Device& BridgeDevice();
    Device& PortDevice(int port);
    // The chips: port n's controller (n from 1) and the bridge.
    Sja1000& Controller(int port);
    PlxBridge& Bridge();
    // Joins port n's controller to a bus segment; null takes it off the bus.
    void ConnectPort(int port, CanBus* bus);

  private:
    void OutputChanged(bool active) override { InterruptChanged(active); }
    void OutputPolled() override { SetReportsInterruptChanges(false); }

    struct Impl;
    BoardLayout layout_;
    std::array<uint32_t, 6> bars_{};
    int ports_ = 0;
    std::array<uint8_t, 256> config_{};
    std::unique_ptr<Impl> impl_;
};

// Plugs a board into a slot of the machine and returns it. `index` picks the
// default BARs, so boards added one after another never overlap.
std::shared_ptr<Board> AddBoard(Machine& machine, uint32_t bus, uint32_t device, uint32_t function,
                                BoardLayout layout = {});

}  // namespace sim
