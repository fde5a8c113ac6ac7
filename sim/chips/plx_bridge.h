// The PCI bridge of the board (PCI 9050 / 9030 class), as window 0 shows it: 128
// bytes of local configuration registers. INTCSR is modelled (local interrupt
// enables, polarities and status, PCI interrupt enable, software interrupt, and the
// edge-triggered mode of LINTi1 with its clear bit); every other register is plain
// storage (CNTRL's software reset bit included: see docs/SIMULATED_BUS.md).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/board_regs.h"
#include "sim/machine/device.h"
#include "sim/machine/interrupt_pin.h"

namespace sim {

namespace plx {

inline constexpr uint32_t Registers = vorncan::reg::BridgeWindowLength;
inline constexpr uint32_t INTCSR_SOFT_INT = 1U << 7;  // software interrupt
// Edge-triggered local interrupts: with the select bit set, an inactive-to-active
// change of the input latches the interrupt, and it stays until a 1 is written to
// the clear bit (which reads 0).
inline constexpr uint32_t INTCSR_LINTI1_EDGE = 1U << 8;
inline constexpr uint32_t INTCSR_LINTI2_EDGE = 1U << 9;
inline constexpr uint32_t INTCSR_LINTI1_CLEAR = 1U << 10;
inline constexpr uint32_t INTCSR_LINTI2_CLEAR = 1U << 11;
// Status bits follow the inputs (or the edge latch); writes do not reach them, and
// the clear bits are commands.
inline constexpr uint32_t INTCSR_READ_ONLY = vorncan::reg::INTCSR_LINTI1_STATUS |
                                             vorncan::reg::INTCSR_LINTI2_STATUS | INTCSR_LINTI1_CLEAR |
                                             INTCSR_LINTI2_CLEAR;

}  // namespace plx

// The bridge's PCI interrupt output reports its changes while every output wired to
// LINTi1 does.
class PlxBridge final : public Device, public InterruptOutput, private InterruptInput {
  public:
    PlxBridge() = default;
    PlxBridge(const PlxBridge&) = delete;
    PlxBridge& operator=(const PlxBridge&) = delete;

    uint8_t Read8(uint32_t offset) override;
    void Write8(uint32_t offset, uint8_t value) override;
    uint32_t Read32(uint32_t offset) override;
    void Write32(uint32_t offset, uint32_t value) override;

    // Wires an open-drain interrupt output to the LINTi1 input. The input's line is
    // the wired OR of everything wired to it: low while any output is active. A null
    // output wires nothing.
    void WireLocalInterrupt1(InterruptOutput* output);
    // Whether LINTi1 is active as its polarity bit reads the line (bit 1 clear:
    // active low). LINTi2 has nothing wired on this board and is never active.
    bool LocalInterrupt1Active() const;
    // The LINTi1 interrupt as the bridge holds it: the input itself in level mode, the
    // latched edge in edge mode.
    bool LocalInterrupt1Pending() const;
    // The PCI interrupt line: PCI interrupt enable, and LINTi1 enabled and pending or
    // the software interrupt set.
    bool PciInterruptAsserted() const;
    // The PCI interrupt output, as what it is wired to sees it.
    bool InterruptOutputActive() const override { return PciInterruptAsserted(); }
    bool ReportsChanges() const override { return polledInputs_.empty(); }

    // Whether INTCSR has the edge-triggered mode (the 9030; on the 9050 bits 8..11 are
    // reserved and kept as written). Set by the board before use.
    void SetEdgeTriggerable(bool on) { edgeTriggerable_ = on; }

    // ---- Test hooks ----------------------------------------------------------------
    // INTCSR as a read would return it now, ignoring a stuck register.
    uint32_t Intcsr() const;
    // INTCSR that will not take a value: writes are ignored; reads return readsAs
    // when given, else what the register holds.
    void StickIntcsr(std::optional<uint32_t> readsAs = std::nullopt);
    void UnstickIntcsr();

  private:
    uint32_t Dword(uint32_t index) const;
    void WriteDword(uint32_t index, uint32_t value, uint32_t byteMask);

    std::array<uint32_t, plx::Registers / 4> regs_{};
    // LINTi1: an output that reports its changes to the bridge counts while active;
    // one that does not is asked at every look.
    void OutputChanged(bool active) override;
    void ReportPciOutput() {
        if (polledInputs_.empty()) {
            ReportOutput();
        }
    }

    void CheckCount() const;

    // Edge mode: the input level last seen, and the latched edge.
    void SampleEdge();
    bool EdgeMode() const;
    bool edgeTriggerable_ = false;
    bool lastActive_ = false;
    bool edgeLatched_ = false;

    uint32_t activeInputs_ = 0;
    std::vector<const InterruptOutput*> reportingInputs_;  // for the checks of checked builds
    std::vector<const InterruptOutput*> polledInputs_;
    bool intcsrStuck_ = false;
    std::optional<uint32_t> intcsrReadsAs_;
};

}  // namespace sim
