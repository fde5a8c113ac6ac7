#include "sim/chips/vorn_board.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr uint32_t DefaultBoardBase = 0xF000'0000;
constexpr uint32_t DefaultBoardStride = 0x1'0000;
constexpr uint32_t DefaultIoBase = 0xE000;
constexpr uint32_t PciIoSpace = 1;

// Port 1's window: the controller at 0..127 and the port reset register at 0x1FF,
// which resets the controllers of the ports whose bits are set. Nothing else answers.
class Port1Window final : public Device {
  public:
    Port1Window(Sja1000& controller, std::vector<std::unique_ptr<Sja1000>>& ports)
        : controller_(controller), ports_(ports) {}

    uint8_t Read8(uint32_t offset) override {
        return offset < vorncan::reg::ControllerRegisters ? controller_.ReadRegister(offset) : NothingAnswers;
    }

    bool ReadIsPure(uint32_t offset) const override {
        return offset < vorncan::reg::ControllerRegisters && controller_.ReadIsPure(offset);
    }

    void Write8(uint32_t offset, uint8_t value) override {
        if (offset < vorncan::reg::ControllerRegisters) {
            controller_.Write8(offset, value);
        } else if (offset == vorncan::reg::PORTRST) {
            for (size_t n = 0; n < ports_.size(); ++n) {
                if ((value & (1U << n)) != 0) {
                    ports_[n]->HardwareReset();
                }
            }
        }
    }

  private:
    static constexpr uint8_t NothingAnswers = 0xFF;
    Sja1000& controller_;
    std::vector<std::unique_ptr<Sja1000>>& ports_;
};

}  // namespace

std::array<uint32_t, 6> DefaultBars(uint32_t n, int ports) {
    const uint32_t base = DefaultBoardBase + n * DefaultBoardStride;
    std::array<uint32_t, 6> bars{};
    bars[0] = base;
    bars[1] = (DefaultIoBase + n * 0x100) | PciIoSpace;
    for (int port = 1; port <= std::min(ports, 4); ++port) {
        bars[1 + port] = base + 0x1000 * static_cast<uint32_t>(port);
    }
    return bars;
}

struct Board::Impl {
    PlxBridge bridge;
    std::vector<std::unique_ptr<Sja1000>> ports;
    std::unique_ptr<Port1Window> port1;
};

Board::Board(Machine& machine, const BoardLayout& layout, uint32_t index)
    : layout_(layout), impl_(std::make_unique<Impl>()) {
    static_cast<void>(machine);
    ports_ = layout.ports.value_or(std::min((layout.subSystemId >> 8) & 0x0F, 4));
    bars_ = layout.bars.value_or(DefaultBars(index, ports_));
    impl_->bridge.SetEdgeTriggerable(layout.deviceId == 0x9030);
    auto put16 = [this](uint32_t at, uint16_t v) {
        config_[at] = static_cast<uint8_t>(v);
        config_[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    put16(0x00, layout.vendorId);
    put16(0x02, layout.deviceId);
    config_[0x0E] = layout.headerType;
    for (int bar = 0; bar < 6; ++bar) {
        for (int i = 0; i < 4; ++i) {
            config_[0x10 + 4 * bar + i] = static_cast<uint8_t>(bars_[bar] >> (8 * i));
        }
    }
    put16(0x2C, layout.subVendorId);
    put16(0x2E, layout.subSystemId);
    config_[0x3C] = layout.interruptLine;
    config_[0x3D] = 1;  // INTA#
    for (int port = 1; port <= ports_; ++port) {
        impl_->ports.push_back(std::make_unique<Sja1000>());
        impl_->bridge.WireLocalInterrupt1(impl_->ports.back().get());
    }
    if (ports_ >= 1) {
        impl_->port1 = std::make_unique<Port1Window>(*impl_->ports.front(), impl_->ports);
    }
    impl_->bridge.WireTo(this);
    SetReportsInterruptChanges(impl_->bridge.ReportsChanges());
}

Board::~Board() = default;

void Board::ReadConfig(uint32_t offset, uint8_t* buffer, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        buffer[i] = offset + i < config_.size() ? config_[offset + i] : 0xFF;
    }
}

Device* Board::BarDevice(int bar) {
    if (bar < 0 || bar > 5 || bars_[bar] == 0) {
        return nullptr;
    }
    if (bar == 0 || bar == 1) {
        return &impl_->bridge;
    }
    const int port = bar - 1;
    return port <= ports_ ? &PortDevice(port) : nullptr;
}

Device* Board::Decode(uint64_t address, uint32_t& offset, bool& ioSpace) {
    for (int bar = 0; bar < 6; ++bar) {
        const uint32_t value = bars_[bar];
        if (value == 0) {
            continue;
        }
        const bool io = (value & PciIoSpace) != 0;
        const uint64_t start = io ? (value & ~0x3U) : (value & ~0xFU);
        if (address >= start && address < start + BarSize[bar]) {
            offset = static_cast<uint32_t>(address - start);
            ioSpace = io;
            return BarDevice(bar);
        }
    }
    return nullptr;
}

bool Board::InterruptAsserted() {
    return impl_->bridge.PciInterruptAsserted();
}

Device& Board::BridgeDevice() {
    return impl_->bridge;
}

Device& Board::PortDevice(int port) {
    if (port == 1 && impl_->port1) {
        return *impl_->port1;
    }
    return Controller(port);
}

Sja1000& Board::Controller(int port) {
    return *impl_->ports.at(static_cast<size_t>(port - 1));
}

PlxBridge& Board::Bridge() {
    return impl_->bridge;
}

void Board::ConnectPort(int port, CanBus* bus) {
    Controller(port).ConnectTo(bus);
}

std::shared_ptr<Board> AddBoard(Machine& machine, uint32_t bus, uint32_t device, uint32_t function,
                                BoardLayout layout) {
    auto board = std::make_shared<Board>(machine, layout, machine.TakeBoardIndex());
    machine.Plug(bus, device, function, board);
    return board;
}

}  // namespace sim
