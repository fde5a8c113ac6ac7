// The machine's PCI functions by bus, device and function number: what configuration
// space, the address decoders and the interrupt lines find in the slots.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim/machine/device.h"

namespace sim {

class PciSlots {
  public:
    // Puts a function in a slot, or empties it (null); returns what was there.
    std::shared_ptr<PciFunction> Plug(uint32_t bus, uint32_t device, uint32_t function,
                                      std::shared_ptr<PciFunction> fn);
    PciFunction* At(uint32_t bus, uint32_t device, uint32_t function) const;
    // Reads a slot's configuration space; an empty slot answers all ones.
    void ReadConfig(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint8_t* bytes,
                    uint32_t length) const;
    // The device that decodes a bus address, asked in slot order (null: none does), the
    // offset inside it and the address space it lies in.
    Device* Decode(uint64_t address, uint32_t& inside, bool& ioSpace) const;
    // The functions on a bus's interrupt line, in slot order.
    std::vector<PciFunction*> OnLine(uint32_t bus, uint32_t line) const;
    // Counts the changes: a list made from the slots is current while it stays the same.
    uint64_t Version() const { return version_; }
    // Every function, in slot order.
    template <typename Visit>
    void ForEach(Visit visit) const {
        for (const auto& [key, fn] : slots_) {
            visit(*fn);
        }
    }

  private:
    static constexpr uint32_t Key(uint32_t bus, uint32_t device, uint32_t function) {
        return (bus << 8) | (device << 3) | function;
    }
    std::map<uint32_t, std::shared_ptr<PciFunction>> slots_;  // only filled slots
    uint64_t version_ = 0;
};

}  // namespace sim
