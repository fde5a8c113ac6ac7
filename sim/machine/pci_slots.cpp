#include "sim/machine/pci_slots.h"

#include <algorithm>
#include <utility>

namespace sim {

std::shared_ptr<PciFunction> PciSlots::Plug(uint32_t bus, uint32_t device, uint32_t function,
                                            std::shared_ptr<PciFunction> fn) {
    ++version_;
    const uint32_t key = Key(bus, device, function);
    std::shared_ptr<PciFunction> was;
    if (auto it = slots_.find(key); it != slots_.end()) {
        was = std::move(it->second);
        slots_.erase(it);
    }
    if (fn) {
        slots_.emplace(key, std::move(fn));
    }
    return was;
}

PciFunction* PciSlots::At(uint32_t bus, uint32_t device, uint32_t function) const {
    auto it = slots_.find(Key(bus, device, function));
    return it == slots_.end() ? nullptr : it->second.get();
}

void PciSlots::ReadConfig(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint8_t* bytes,
                          uint32_t length) const {
    if (PciFunction* fn = At(bus, device, function)) {
        fn->ReadConfig(offset, bytes, length);
    } else {
        std::fill(bytes, bytes + length, uint8_t{0xFF});
    }
}

Device* PciSlots::Decode(uint64_t address, uint32_t& inside, bool& ioSpace) const {
    for (const auto& [key, fn] : slots_) {
        if (Device* device = fn->Decode(address, inside, ioSpace)) {
            return device;
        }
    }
    return nullptr;
}

std::vector<PciFunction*> PciSlots::OnLine(uint32_t bus, uint32_t line) const {
    std::vector<PciFunction*> on;
    for (const auto& [key, fn] : slots_) {
        if ((key >> 8) == bus && fn->InterruptLine() == line) {
            on.push_back(fn.get());
        }
    }
    return on;
}

}  // namespace sim
