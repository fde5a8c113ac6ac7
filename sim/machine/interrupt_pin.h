// An open-drain, active-low interrupt output as chips on the board drive it. Several
// outputs wired to one input pull the line low together: the line is active while
// any of them is.
//
// An output either tells the input it is wired to of every change (a chip of the
// board: the line's state then follows from a count, and looking at it costs the
// same however many chips there are), or it is looked at on every look at the line
// (an output that only knows its state when asked).
#pragma once

namespace sim {

// What an output that reports its changes is wired to.
class InterruptInput {
  public:
    virtual ~InterruptInput() = default;
    // The output went active (true) or inactive (false).
    virtual void OutputChanged(bool active) = 0;
    // The output can no longer report its changes: it is to be looked at every time.
    virtual void OutputPolled() {}
};

class InterruptOutput {
  public:
    virtual ~InterruptOutput() = default;
    // Whether the output pulls its line low now.
    virtual bool InterruptOutputActive() const = 0;
    // Whether the output reports every change to the input it is wired to.
    virtual bool ReportsChanges() const { return false; }
    // Wires a reporting output to its input (null: to nothing). Returns the state the
    // input counts from now on.
    bool WireTo(InterruptInput* input) {
        input_ = input;
        reported_ = InterruptOutputActive();
        return reported_;
    }

  protected:
    // An output that stops reporting says so to its input.
    void ReportPolled() {
        if (input_ != nullptr) {
            input_->OutputPolled();
        }
    }
    // A reporting output calls this after anything that may change its state.
    void ReportOutput() {
        const bool active = InterruptOutputActive();
        if (active != reported_) {
            reported_ = active;
            if (input_ != nullptr) {
                input_->OutputChanged(active);
            }
        }
    }

  private:
    InterruptInput* input_ = nullptr;
    bool reported_ = false;
};

}  // namespace sim
