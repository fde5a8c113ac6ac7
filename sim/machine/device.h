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

// The state of one PCI interrupt line as the machine keeps it: how many of the
// functions that report their interrupt changes assert it now, and how many functions
// on it must be asked instead (a look at such a line asks each of them). `sources`
// is the machine's sum of both over all lines: 0 means no line can be asserted.
struct InterruptLineState {
    uint32_t asserting = 0;
    uint32_t polled = 0;
    uint32_t* sources = nullptr;
};

// A PCI function in a slot of the simulated machine.
class PciFunction {
  public:
    virtual ~PciFunction() = default;
    PciFunction() = default;
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;
    // Reads configuration space (type 0 header and beyond, 256 bytes).
    virtual void ReadConfig(uint32_t offset, uint8_t* buffer, uint32_t length) = 0;
    // The device that decodes a bus address, and the offset of the address inside it;
    // null when this function does not decode it. ioSpace tells the address space.
    virtual Device* Decode(uint64_t address, uint32_t& offset, bool& ioSpace) = 0;
    // The function's PCI interrupt line (level: asserted while it returns true).
    virtual bool InterruptAsserted() = 0;
    virtual uint8_t InterruptLine() = 0;

    // ---- The machine's side: the line the function is plugged on ----------------
    // Joins the line (null: leaves it); the function counts there as it stands now.
    void ConnectLine(InterruptLineState* line) {
        Count(-1);
        line_ = line;
        reported_ = reports_ && InterruptAsserted();
        Count(+1);
    }
    // Whether the line must ask this function at every look.
    bool InterruptPolled() const { return !reports_; }

  protected:
    // A function whose interrupt output tells it of every change says so (and then
    // calls InterruptChanged after each); one that does not is asked at every look.
    void SetReportsInterruptChanges(bool reports) {
        Count(-1);
        reports_ = reports;
        reported_ = reports_ && InterruptAsserted();
        Count(+1);
    }
    void InterruptChanged(bool asserted) {
        if (asserted == reported_ || !reports_) {
            return;
        }
        reported_ = asserted;
        if (line_ != nullptr) {
            const uint32_t step = asserted ? 1U : UINT32_MAX;  // +1 or -1, modulo 2^32
            line_->asserting += step;
            *line_->sources += step;
        }
    }

  private:
    // Adds (+1) or takes away (-1) what the function contributes to its line.
    void Count(int sign) {
        if (line_ == nullptr) {
            return;
        }
        const uint32_t asserting = reported_ ? 1 : 0;
        const uint32_t polled = reports_ ? 0 : 1;
        if (sign > 0) {
            line_->asserting += asserting;
            line_->polled += polled;
            *line_->sources += asserting + polled;
        } else {
            line_->asserting -= asserting;
            line_->polled -= polled;
            *line_->sources -= asserting + polled;
        }
    }

    InterruptLineState* line_ = nullptr;
    bool reports_ = false;
    bool reported_ = false;
};

// A part of the machine that changes with time (a CAN bus segment, a scripted peer).
class TimedPart {
  public:
    virtual ~TimedPart() = default;
    TimedPart() = default;
    TimedPart(const TimedPart&) = delete;
    TimedPart& operator=(const TimedPart&) = delete;
    // The time of this part's next event; UINT64_MAX when it has none.
    virtual Nanos NextEventAt() = 0;
    // Runs every event due at or before `now`.
    virtual void RunUntil(Nanos now) = 0;

  private:
    friend class EventHeap;
    static constexpr uint32_t NotScheduled = UINT32_MAX;
    uint32_t scheduleId_ = NotScheduled;  // the part's number in the machine's schedule
};

}  // namespace sim
