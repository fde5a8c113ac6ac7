#include "sim/machine/machine.h"

#include <algorithm>
#include <string>
#include <utility>

#include "sim/machine/machine_parts.h"

namespace sim {

namespace {
using machine_parts::FirstWindowBase;
using machine_parts::Hex;
using machine_parts::WindowSpacing;
}  // namespace

// ---- PCI configuration space -------------------------------------------------------

void Machine::SetBusCount(uint32_t count) {
    std::lock_guard lock(mu_);
    options_.busCount = count;
}

void Machine::Plug(uint32_t bus, uint32_t device, uint32_t function, std::shared_ptr<PciFunction> fn) {
    std::lock_guard lock(mu_);
    // The function that leaves the slot leaves its line first: the same function plugged
    // again joins its line afresh.
    PciFunction* const plugged = fn.get();
    if (const std::shared_ptr<PciFunction> was = slots_.Plug(bus, device, function, std::move(fn))) {
        was->ConnectLine(nullptr);
    }
    if (plugged != nullptr) {
        plugged->ConnectLine(&lines_.LineOf(bus, plugged->InterruptLine()));
    }
    lines_.MarkChanged();
    if (bus >= options_.busCount) {
        options_.busCount = bus + 1;
    }
}

PciFunction* Machine::FunctionAt(uint32_t bus, uint32_t device, uint32_t function) {
    std::lock_guard lock(mu_);
    return slots_.At(bus, device, function);
}

uint32_t Machine::ReadConfig(uint32_t bus, uint32_t slot, void* buffer, uint32_t offset, uint32_t length) {
    std::lock_guard lock(mu_);
    ++configReads_;
    if (bus >= options_.busCount || (faults_.configReadFailsAtBus && *faults_.configReadFailsAtBus == bus)) {
        return 0;
    }
    const uint32_t device = slot & 0x1F;
    const uint32_t function = (slot >> 5) & 0x7;
    slots_.ReadConfig(bus, device, function, offset, static_cast<uint8_t*>(buffer), length);
    return length;
}

// ---- Translation and mapping ---------------------------------------------------------

int32_t Machine::Translate(uint64_t busAddress, uint32_t* addressSpace, uint64_t* translated) {
    std::lock_guard lock(mu_);
    if (faults_.translateFails.count(busAddress) != 0) {
        return 0;
    }
    // The address space passed in says where the address lies: 0 memory, 1 I/O; no
    // other value names a space. Bus and translated addresses are the same on this
    // machine. Memory asked for comes back as the space of whatever decodes the
    // address (memory when nothing does); I/O asked for translates only an address
    // that an I/O BAR decodes, so a memory window asked for in I/O space fails.
    const uint32_t asked = *addressSpace;
    if (asked != MemorySpace && asked != IoSpace) {
        return 0;
    }
    uint32_t inside = 0;
    bool io = false;
    const bool decoded = slots_.Decode(busAddress, inside, io) != nullptr;
    if (asked == IoSpace && !(decoded && io)) {
        return 0;
    }
    *addressSpace = io ? IoSpace : MemorySpace;
    *translated = busAddress;
    return 1;
}

void* Machine::Map(uint64_t translated, uint32_t length, uint32_t cacheType) {
    std::lock_guard lock(mu_);
    if (faults_.mapFails.count(translated) != 0 || length == 0) {
        return nullptr;
    }
    Mapping m{};
    m.base = FirstWindowBase + WindowSpacing * mappings_.size();
    m.address = translated;
    m.length = length;
    m.live = true;
    uint32_t inside = 0;
    bool ioSpace = false;
    if (Device* device = slots_.Decode(translated, inside, ioSpace)) {
        m.device = device;
        m.deviceOffset = inside;
    }
    // Device registers mapped through a cache would read stale values and see writes
    // late or merged: a register window must be mapped not cached.
    if (m.device != nullptr && cacheType != NotCached) {
        BusFault("bus fault: register window at bus address " + Hex(translated) + " mapped with cache type " +
                 std::to_string(cacheType) + "; device registers are mapped not cached (0)");
        return nullptr;
    }
    auto& stats = stats_[m.device];
    if (!stats) {
        stats = std::make_unique<DeviceStats>();
    }
    m.stats = stats.get();
    lastHit_ = nullptr;
    mappings_.push_back(m);
    // A window base is a token the accessors look up, never dereferenced.
    return reinterpret_cast<void*>(m.base);  // NOLINT(performance-no-int-to-ptr)
}

int32_t Machine::Unmap(void* base) {
    std::lock_guard lock(mu_);
    const auto key = reinterpret_cast<uintptr_t>(base);
    for (Mapping& m : mappings_) {
        if (m.base == key && m.live) {
            if (faults_.unmapFails.count(m.address) != 0) {
                return 0;
            }
            m.live = false;
            return 1;
        }
    }
    return 0;
}

std::vector<Machine::MappingInfo> Machine::Mappings() {
    std::lock_guard lock(mu_);
    std::vector<MappingInfo> out;
    out.reserve(mappings_.size());
    for (const Mapping& m : mappings_) {
        out.push_back(MappingInfo{m.address, m.length, m.live});
    }
    return out;
}

uint32_t Machine::LiveMappings() {
    std::lock_guard lock(mu_);
    return static_cast<uint32_t>(
        std::count_if(mappings_.begin(), mappings_.end(), [](const Mapping& m) { return m.live; }));
}

}  // namespace sim
