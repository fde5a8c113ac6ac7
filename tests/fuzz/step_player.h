// Plays the steps of one fuzz input on its machine, each read from the input in turn:
// export calls with arbitrary arguments (each held to its row by the checker), frames
// arriving at controllers or sent by a peer on the bus, time passing, platform faults
// and stuck registers switched on and off, and the steps that reach what single frames
// and inline delivery never do by themselves (a flood, a pulse on a bridge's local
// interrupt input, a receive interrupt switch with its register stuck, a close while a
// routine call is inside). After every step the checker's invariants must hold.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "tests/call_view.h"
#include "tests/fuzz/invariant_checker.h"
#include "tests/fuzz/machine_builder.h"

namespace vornfuzz {

class StepPlayer {
  public:
    StepPlayer(FuzzedDataProvider& in, FuzzMachine& rig, InvariantChecker& checker)
        : in_(in), rig_(rig), checker_(checker) {}

    void Step();
    bool Done() const { return in_.remaining_bytes() == 0; }

  private:
    // Calls an export through `play`, which makes the call and fills the view's result
    // and outputs; the checker holds it to the row of `name`. Returns the result.
    template <typename Play>
    uint64_t Call(const char* name, uint32_t board, uint32_t port, Play&& play);

    void CallExport(uint32_t which);
    void BringUp();
    void BringUpPort(uint32_t board, uint32_t port);
    void Arrive();
    void PeerSends();
    void Advance();
    void ToggleFault();
    void StickRegister();
    void Flood();
    void PulseInterrupt();
    void SwitchWithStuckIer();
    void CloseWithRoutineInside();

    FuzzedDataProvider& in_;
    FuzzMachine& rig_;
    InvariantChecker& checker_;
};

}  // namespace vornfuzz
