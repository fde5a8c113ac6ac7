#include "sim/chips/plx_bridge.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

using namespace vorncan::reg;
using namespace plx;

namespace {

constexpr uint32_t IntcsrIndex = INTCSR / 4;
constexpr uint32_t ByteBits = 8;
constexpr uint32_t ByteMask = 0xFF;
constexpr uint32_t AllBytes = 0xFFFF'FFFF;
constexpr uint32_t Unaligned = 3;

constexpr uint32_t ByteShift(uint32_t offset) {
    return (offset & Unaligned) * ByteBits;
}

}  // namespace

void PlxBridge::WireLocalInterrupt1(InterruptOutput* output) {
    if (output == nullptr) {
        return;  // nothing to wire
    }
    if (output->ReportsChanges()) {
        reportingInputs_.push_back(output);
        if (output->WireTo(this)) {
            ++activeInputs_;
        }
        ReportPciOutput();
        return;
    }
    // From now on the PCI output is known only when asked.
    const bool wasReporting = polledInputs_.empty();
    polledInputs_.push_back(output);
    if (wasReporting) {
        ReportPolled();
    }
}

void PlxBridge::OutputChanged(bool active) {
    activeInputs_ += active ? 1U : UINT32_MAX;  // +1 or -1, modulo 2^32
    SampleEdge();
    ReportPciOutput();
}

// An inactive-to-active change of LINTi1 latches the interrupt in edge mode; a change
// while the line is already active (a second controller pulling it low too) is none.
void PlxBridge::SampleEdge() {
    const bool active = LocalInterrupt1Active();
    if (active && !lastActive_ && EdgeMode()) {
        edgeLatched_ = true;
    }
    lastActive_ = active;
}

bool PlxBridge::EdgeMode() const {
    return edgeTriggerable_ && (regs_[IntcsrIndex] & INTCSR_LINTI1_EDGE) != 0;
}

bool PlxBridge::LocalInterrupt1Pending() const {
    return EdgeMode() ? edgeLatched_ : LocalInterrupt1Active();
}

// Builds with checks ask every output that reports as well: a count that disagrees
// with the outputs is a change some chip did not report.
void PlxBridge::CheckCount() const {
#ifndef NDEBUG
    uint32_t active = 0;
    for (const InterruptOutput* output : reportingInputs_) {
        active += output->InterruptOutputActive() ? 1 : 0;
    }
    if (active != activeInputs_) {
        std::fprintf(stderr,
                     "vorncan-sim: the bridge counts %u active outputs on LINTi1, but %u are active\n",
                     activeInputs_, active);
        std::abort();
    }
#endif
}

bool PlxBridge::LocalInterrupt1Active() const {
    CheckCount();
    bool lineLow = activeInputs_ != 0;
    for (size_t i = 0; !lineLow && i < polledInputs_.size(); ++i) {
        lineLow = polledInputs_[i]->InterruptOutputActive();
    }
    const bool activeHigh = (regs_[IntcsrIndex] & INTCSR_LINTI1_POLARITY) != 0;
    return activeHigh ? !lineLow : lineLow;
}

bool PlxBridge::PciInterruptAsserted() const {
    const uint32_t intcsr = regs_[IntcsrIndex];
    if ((intcsr & INTCSR_PCI_INT_ENABLE) == 0) {
        return false;
    }
    return (intcsr & INTCSR_SOFT_INT) != 0 ||
           ((intcsr & INTCSR_LINTI1_ENABLE) != 0 && LocalInterrupt1Pending());
}

uint32_t PlxBridge::Intcsr() const {
    return Dword(IntcsrIndex);
}

uint32_t PlxBridge::Dword(uint32_t index) const {
    if (index != IntcsrIndex) {
        return regs_[index];
    }
    // The status bits show the inputs (the latched edge in edge mode) whether or not
    // their interrupt is enabled.
    return regs_[index] | (LocalInterrupt1Pending() ? INTCSR_LINTI1_STATUS : 0);
}

void PlxBridge::WriteDword(uint32_t index, uint32_t value, uint32_t byteMask) {
    if (index == IntcsrIndex) {
        if (intcsrStuck_) {
            return;
        }
        if (edgeTriggerable_) {
            if ((byteMask & value & INTCSR_LINTI1_CLEAR) != 0) {
                edgeLatched_ = false;
            }
            byteMask &= ~INTCSR_READ_ONLY;
        } else {
            byteMask &= ~(INTCSR_LINTI1_STATUS | INTCSR_LINTI2_STATUS);
        }
    }
    regs_[index] = (regs_[index] & ~byteMask) | (value & byteMask);
    if (index == IntcsrIndex) {
        // A polarity change can make an edge; switching to edge mode with the line
        // already active makes none.
        if (!EdgeMode()) {
            edgeLatched_ = false;
        }
        SampleEdge();
        ReportPciOutput();
    }
}

uint8_t PlxBridge::Read8(uint32_t offset) {
    if (offset >= Registers) {
        return ByteMask;
    }
    uint32_t dword = Dword(offset / 4);
    if (offset / 4 == IntcsrIndex && intcsrStuck_ && intcsrReadsAs_) {
        dword = *intcsrReadsAs_;
    }
    return static_cast<uint8_t>(dword >> ByteShift(offset));
}

void PlxBridge::Write8(uint32_t offset, uint8_t value) {
    if (offset >= Registers) {
        return;
    }
    const uint32_t shift = ByteShift(offset);
    WriteDword(offset / 4, static_cast<uint32_t>(value) << shift, ByteMask << shift);
}

uint32_t PlxBridge::Read32(uint32_t offset) {
    if ((offset & Unaligned) != 0 || offset >= Registers) {
        return Device::Read32(offset);
    }
    if (offset / 4 == IntcsrIndex && intcsrStuck_ && intcsrReadsAs_) {
        return *intcsrReadsAs_;
    }
    return Dword(offset / 4);
}

void PlxBridge::Write32(uint32_t offset, uint32_t value) {
    if ((offset & Unaligned) != 0 || offset >= Registers) {
        Device::Write32(offset, value);
        return;
    }
    WriteDword(offset / 4, value, AllBytes);
}

void PlxBridge::StickIntcsr(std::optional<uint32_t> readsAs) {
    intcsrStuck_ = true;
    intcsrReadsAs_ = readsAs;
}

void PlxBridge::UnstickIntcsr() {
    intcsrStuck_ = false;
    intcsrReadsAs_.reset();
}

}  // namespace sim
