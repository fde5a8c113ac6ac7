// What the simulated machine needs of the things plugged into it.
#pragma once

#include <cstdint>

namespace sim {

// Virtual time in nanoseconds.
using Nanos = uint64_t;

// A device that decodes part of a register window.
class Device {
  public:
    virtual ~Device() = default;
    virtual uint8_t Read8(uint32_t offset) = 0;
    virtual void Write8(uint32_t offset, uint8_t value) = 0;
    // 32-bit accesses: by default four byte accesses, least significant byte first.
    virtual uint32_t Read32(uint32_t offset);
    virtual void Write32(uint32_t offset, uint32_t value);
    // Whether a byte read at `offset` has no side effect and reads the same until the
    // device's state changes, which happens only under the machine lock (a status
    // register, for one). The machine may then answer a read repeated with nothing in
    // between with the value the last one got: a send polls its status 5000 times.
    virtual bool ReadIsPure(uint32_t /*offset*/) const { return false; }
};

// A PCI function in a slot of the simulated machine.
class PciFunction {
  public:
    virtual ~PciFunction() = default;
    // Reads configuration space (type 0 header and beyond, 256 bytes).
    virtual void ReadConfig(uint32_t offset, uint8_t* buffer, uint32_t length) = 0;
    // The device that decodes a bus address, and the offset of the address inside it;
    // null when this function does not decode it. ioSpace tells the address space.
    virtual Device* Decode(uint64_t address, uint32_t& offset, bool& ioSpace) = 0;
    // The function's PCI interrupt line (level: asserted while it returns true).
    virtual bool InterruptAsserted() = 0;
    virtual uint8_t InterruptLine() = 0;
};

// A part of the machine that changes with time (a CAN bus segment, a scripted peer).
class TimedPart {
  public:
    virtual ~TimedPart() = default;
    // The time of this part's next event; UINT64_MAX when it has none.
    virtual Nanos NextEventAt() = 0;
    // Runs every event due at or before `now`.
    virtual void RunUntil(Nanos now) = 0;
};

}  // namespace sim
