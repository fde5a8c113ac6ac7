#include "sim/machine/pci_space.h"

#include <algorithm>
#include <string>
#include <utility>

#include "sim/machine/machine.h"
#include "sim/machine/machine_parts.h"

namespace sim {

namespace {
using machine_parts::Hex;
}  // namespace

// ---- The machine's side: its lock and faults around the PCI space -------------------

void Machine::SetBusCount(uint32_t count) {
    std::lock_guard lock(mu_);
    options_.busCount = count;
}

void Machine::Plug(uint32_t bus, uint32_t device, uint32_t function, std::shared_ptr<PciFunction> fn) {
    std::lock_guard lock(mu_);
    // The function that leaves the slot leaves its line first: the same function plugged
    // again joins its line afresh.
    PciFunction* const plugged = fn.get();
    if (const std::shared_ptr<PciFunction> was = pci_.Slots().Plug(bus, device, function, std::move(fn))) {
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
    return pci_.Slots().At(bus, device, function);
}

uint32_t Machine::ReadConfig(uint32_t bus, uint32_t slot, void* buffer, uint32_t offset, uint32_t length) {
    std::lock_guard lock(mu_);
    const bool present =
        bus < options_.busCount && !(faults_.configReadFailsAtBus && *faults_.configReadFailsAtBus == bus);
    return pci_.ReadConfig(present, bus, slot, buffer, offset, length);
}

int32_t Machine::Translate(uint64_t busAddress, uint32_t* addressSpace, uint64_t* translated) {
    std::lock_guard lock(mu_);
    if (faults_.translateFails.count(busAddress) != 0) {
        return 0;
    }
    return pci_.Translate(busAddress, addressSpace, translated);
}

void* Machine::Map(uint64_t translated, uint32_t length, uint32_t cacheType) {
    std::lock_guard lock(mu_);
    if (faults_.mapFails.count(translated) != 0) {
        return nullptr;
    }
    std::string fault;
    PciSpace::Window* window = pci_.Map(translated, length, cacheType, fault);
    if (window == nullptr) {
        if (!fault.empty()) {
            BusFault(fault);
        }
        return nullptr;
    }
    auto& stats = stats_[window->device];
    if (!stats) {
        stats = std::make_unique<DeviceStats>();
    }
    window->stats = stats.get();
    // A window base is a token the accessors look up, never dereferenced.
    return reinterpret_cast<void*>(window->base);  // NOLINT(performance-no-int-to-ptr)
}

int32_t Machine::Unmap(void* base) {
    std::lock_guard lock(mu_);
    return pci_.Unmap(reinterpret_cast<uintptr_t>(base), faults_.unmapFails) ? 1 : 0;
}

std::vector<Machine::MappingInfo> Machine::Mappings() {
    std::lock_guard lock(mu_);
    return pci_.Windows();
}

uint32_t Machine::LiveMappings() {
    std::lock_guard lock(mu_);
    return pci_.LiveWindows();
}

// ---- Configuration space -------------------------------------------------------------

uint32_t PciSpace::ReadConfig(bool present, uint32_t bus, uint32_t slot, void* buffer, uint32_t offset,
                              uint32_t length) {
    ++configReads_;
    if (!present) {
        return 0;
    }
    const uint32_t device = slot & 0x1F;
    const uint32_t function = (slot >> 5) & 0x7;
    slots_.ReadConfig(bus, device, function, offset, static_cast<uint8_t*>(buffer), length);
    return length;
}

// ---- Translation and mapping ---------------------------------------------------------

int32_t PciSpace::Translate(uint64_t busAddress, uint32_t* addressSpace, uint64_t* translated) const {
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

PciSpace::Window* PciSpace::Map(uint64_t translated, uint32_t length, uint32_t cacheType,
                                std::string& fault) {
    if (length == 0) {
        return nullptr;
    }
    Window w{};
    w.base = FirstBase + Spacing * windows_.size();
    w.address = translated;
    w.length = length;
    w.live = true;
    uint32_t inside = 0;
    bool ioSpace = false;
    if (Device* device = slots_.Decode(translated, inside, ioSpace)) {
        w.device = device;
        w.deviceOffset = inside;
    }
    // Device registers mapped through a cache would read stale values and see writes
    // late or merged: a register window must be mapped not cached.
    if (w.device != nullptr && cacheType != NotCached) {
        fault = "bus fault: register window at bus address " + Hex(translated) + " mapped with cache type " +
                std::to_string(cacheType) + "; device registers are mapped not cached (0)";
        return nullptr;
    }
    lastHit_ = nullptr;  // the windows may move
    hitBefore_ = nullptr;
    windows_.push_back(w);
    return &windows_.back();
}

bool PciSpace::Unmap(uintptr_t base, const std::set<uint64_t>& failing) {
    for (Window& w : windows_) {
        if (w.base == base && w.live) {
            if (failing.count(w.address) != 0) {
                return false;
            }
            w.live = false;
            return true;
        }
    }
    return false;
}

std::vector<PciSpace::WindowInfo> PciSpace::Windows() const {
    std::vector<WindowInfo> out;
    out.reserve(windows_.size());
    for (const Window& w : windows_) {
        out.push_back(WindowInfo{w.address, w.length, w.live});
    }
    return out;
}

uint32_t PciSpace::LiveWindows() const {
    return static_cast<uint32_t>(
        std::count_if(windows_.begin(), windows_.end(), [](const Window& w) { return w.live; }));
}

// ---- The window of an access ---------------------------------------------------------

std::string PciSpace::FaultOf(uint8_t* base, uint32_t offset, uint32_t width) const {
    const auto key = reinterpret_cast<uintptr_t>(base);
    const Window* hit = Named(key);
    if (hit == nullptr || !hit->live) {
        return "bus fault: access at offset " + Hex(offset) + " through window base " + Hex(key) +
               (hit == nullptr ? ", which was never mapped" : ", which is no longer mapped");
    }
    if (static_cast<uint64_t>(offset) + width > hit->length) {
        return "bus fault: offset " + Hex(offset) + " lies beyond the " + std::to_string(hit->length) +
               "-byte window at bus address " + Hex(hit->address);
    }
    return "bus fault: no device answers at bus address " + Hex(hit->address + offset);
}

}  // namespace sim
