// An open-drain, active-low interrupt output as chips on the board drive it. Several
// outputs wired to one input pull the line low together: the line is active while
// any of them is.
#pragma once

namespace sim {

class InterruptOutput {
  public:
    virtual ~InterruptOutput() = default;
    // Whether the output pulls its line low now.
    virtual bool InterruptOutputActive() const = 0;
};

}  // namespace sim
