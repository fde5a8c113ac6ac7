// The machine's PCI space: the functions in their slots, the configuration reads made
// of them, and the register windows mapped onto what they decode (bus-address
// translation, mapping, unmapping, and the lookup of the window every register access
// makes). The machine holds its lock around every call.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine/device.h"
#include "sim/machine/pci_slots.h"

namespace sim {

struct DeviceStats;

class PciSpace {
  public:
    // Address spaces: 0 memory, 1 I/O; cache types: 0 not cached, anything else some
    // form of caching.
    static constexpr uint32_t MemorySpace = 0;
    static constexpr uint32_t IoSpace = 1;
    static constexpr uint32_t NotCached = 0;

    // One mapped register window. Its base is a token the accessors look up, never
    // dereferenced; `stats` are the counts the access path keeps of its device.
    struct Window {
        uintptr_t base;
        uint64_t address;
        uint32_t length;
        Device* device;
        uint32_t deviceOffset;
        DeviceStats* stats;
        bool live;
    };
    struct WindowInfo {
        uint64_t address;
        uint32_t length;
        bool live;
    };

    PciSlots& Slots() { return slots_; }
    const PciSlots& Slots() const { return slots_; }

    // ---- Configuration space --------------------------------------------------------
    // Reads a slot's configuration space (slot: device in bits 0-4, function in 5-7);
    // every read asked for is counted, `present` false (no such bus, or a failing one)
    // answers none.
    uint32_t ReadConfig(bool present, uint32_t bus, uint32_t slot, void* buffer, uint32_t offset,
                        uint32_t length);
    uint64_t ConfigReads() const { return configReads_; }
    // Numbers the boards placed in this space, for their default BARs.
    uint32_t TakeBoardIndex() { return boardsPlaced_++; }

    // ---- Translation and mapping ----------------------------------------------------
    int32_t Translate(uint64_t busAddress, uint32_t* addressSpace, uint64_t* translated) const;
    // A new window over `length` bytes at a translated address; null, with the bus
    // fault's message in `fault`, for a register window mapped cached. Its counts are
    // the caller's to set.
    Window* Map(uint64_t translated, uint32_t length, uint32_t cacheType, std::string& fault);
    // Whether `base` was a live window not in `failing` (by address); it is gone then.
    bool Unmap(uintptr_t base, const std::set<uint64_t>& failing);
    std::vector<WindowInfo> Windows() const;
    uint32_t LiveWindows() const;

    // ---- The window of an access ----------------------------------------------------
    // Nearly every access goes through the window of the access before (a polling loop,
    // a frame read byte by byte): that one, when the access at hand is for it and stays
    // inside it; else null, and Find is asked.
    Window* LastHit(uint8_t* base, uint32_t offset, uint32_t width) const {
        Window* hit = lastHit_;
        if (hit != nullptr && hit->base == reinterpret_cast<uintptr_t>(base) && hit->live &&
            static_cast<uint64_t>(offset) + width <= hit->length && hit->device != nullptr) [[likely]] {
            return hit;
        }
        return nullptr;
    }
    // The window an access at `base` goes through, and the one LastHit tries first from
    // now on; null when the access is a bus fault (FaultOf says which). The window hit
    // before the last is tried first: an interrupt routine goes from the bridge's window
    // to a controller's and back.
    Window* Find(uint8_t* base, uint32_t offset, uint32_t width) {
        if (Takes(hitBefore_, base, offset, width)) {
            std::swap(lastHit_, hitBefore_);
            return lastHit_;
        }
        Window* hit = Named(reinterpret_cast<uintptr_t>(base));
        if (hit == nullptr || !hit->live || static_cast<uint64_t>(offset) + width > hit->length) {
            return nullptr;
        }
        if (hit != lastHit_) {
            hitBefore_ = lastHit_;
            lastHit_ = hit;
        }
        return hit->device != nullptr ? hit : nullptr;
    }
    // The message of the bus fault an access Find refused is.
    std::string FaultOf(uint8_t* base, uint32_t offset, uint32_t width) const;

  private:
    // Whether `window` takes an access at `base`: it is that base's, still mapped, the
    // access lies inside it, and a device answers there.
    static bool Takes(const Window* window, uint8_t* base, uint32_t offset, uint32_t width) {
        return window != nullptr && window->base == reinterpret_cast<uintptr_t>(base) && window->live &&
               static_cast<uint64_t>(offset) + width <= window->length && window->device != nullptr;
    }

    // Window bases: addresses that are never real memory, far apart, so that every
    // window is told by its base. Map hands out the n-th window at FirstBase + n *
    // Spacing, so a base names its window's index: no search, however many boards and
    // windows there are.
    static constexpr uintptr_t FirstBase = 0x7A00'0000'0000ULL;
    static constexpr uintptr_t Spacing = 0x10'0000ULL;

    // The index of the window a base names, live or not (windows_.size(): none ever
    // mapped there).
    size_t IndexOf(uintptr_t base) const {
        if (base >= FirstBase && (base - FirstBase) % Spacing == 0) {
            const uintptr_t index = (base - FirstBase) / Spacing;
            if (index < windows_.size()) {
                return index;
            }
        }
        return windows_.size();
    }
    Window* Named(uintptr_t base) {
        const size_t index = IndexOf(base);
        return index < windows_.size() ? &windows_[index] : nullptr;
    }
    const Window* Named(uintptr_t base) const {
        const size_t index = IndexOf(base);
        return index < windows_.size() ? &windows_[index] : nullptr;
    }

    PciSlots slots_;
    uint64_t configReads_ = 0;
    uint32_t boardsPlaced_ = 0;
    std::vector<Window> windows_;
    Window* lastHit_ = nullptr;
    Window* hitBefore_ = nullptr;  // the window hit before lastHit_
};

}  // namespace sim
