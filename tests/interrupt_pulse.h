// An interrupt source of a test's own, for a bridge's local interrupt input: it raises
// the board's interrupt for a given number of looks at the line, so the attached
// routine is called although every controller is quiet (or unreachable).
#pragma once

#include <cstdint>

#include "sim/machine/interrupt_pin.h"

namespace vorntest {

class InterruptPulse final : public sim::InterruptOutput {
  public:
    void Fire(uint32_t looks) { remaining_ = looks; }
    bool InterruptOutputActive() const override {
        if (remaining_ == 0) {
            return false;
        }
        --remaining_;
        return true;
    }

  private:
    mutable uint32_t remaining_ = 0;
};

}  // namespace vorntest
