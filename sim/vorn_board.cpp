#include "sim/vorn_board.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr uint32_t DefaultBoardBase = 0xF000'0000;
constexpr uint32_t DefaultBoardStride = 0x1'0000;
constexpr uint32_t DefaultIoBase = 0xE000;
constexpr uint32_t PciIoSpace = 1;

// A plain register file: what is written reads back.
class RegisterFile : public Device {
public:
    explicit RegisterFile(uint32_t size) : bytes_(size, 0) {}
    uint8_t Read8(uint32_t offset) override { return offset < bytes_.size() ? bytes_[offset] : 0xFF; }
    void Write8(uint32_t offset, uint8_t value) override {
        if (offset < bytes_.size()) {
            bytes_[offset] = value;
        }
    }

private:
    std::vector<uint8_t> bytes_;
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
    RegisterFile bridge{128};
    std::vector<std::unique_ptr<RegisterFile>> ports;
};

Board::Board(Machine& machine, const BoardSpec& spec, uint32_t index)
    : machine_(machine), spec_(spec), impl_(std::make_unique<Impl>()) {
    ports_ = spec.ports.value_or(std::min((spec.subSystemId >> 8) & 0x0F, 4));
    bars_ = spec.bars.value_or(DefaultBars(index, ports_));
    auto put16 = [this](uint32_t at, uint16_t v) {
        config_[at] = static_cast<uint8_t>(v);
        config_[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    put16(0x00, spec.vendorId);
    put16(0x02, spec.deviceId);
    config_[0x0E] = spec.headerType;
    for (int bar = 0; bar < 6; ++bar) {
        for (int i = 0; i < 4; ++i) {
            config_[0x10 + 4 * bar + i] = static_cast<uint8_t>(bars_[bar] >> (8 * i));
        }
    }
    put16(0x2C, spec.subVendorId);
    put16(0x2E, spec.subSystemId);
    config_[0x3C] = spec.interruptLine;
    config_[0x3D] = 1;  // INTA#
    for (int port = 1; port <= ports_; ++port) {
        impl_->ports.push_back(std::make_unique<RegisterFile>(port == 1 ? 512 : 128));
    }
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
    return port <= ports_ ? impl_->ports[port - 1].get() : nullptr;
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

bool Board::InterruptAsserted() { return false; }

Device& Board::BridgeDevice() { return impl_->bridge; }
Device& Board::PortDevice(int port) { return *impl_->ports.at(static_cast<size_t>(port - 1)); }

std::shared_ptr<Board> AddBoard(Machine& machine, uint32_t bus, uint32_t device, uint32_t function, BoardSpec spec) {
    auto board = std::make_shared<Board>(machine, spec, machine.TakeBoardIndex());
    machine.Plug(bus, device, function, board);
    return board;
}

}  // namespace sim
