// Fault confinement of one CAN controller: the transmit and receive error counters,
// the error warning limit and the states they give (error active, error passive,
// bus-off), with the register behaviour of the controller's TXERR, RXERR and EWLR.
//
// The bus works out by how much a bus error moves each node's counters (the
// protocol's rules depend on what the node saw on the wire); this class applies the
// changes and the rules that belong to the node alone: the decrements after a good
// frame, bus-off above 255 and its recovery, and what register writes in reset mode do.
#pragma once

#include <cstdint>

namespace sim {

class FaultConfinement {
  public:
    static constexpr uint8_t DefaultWarningLimit = 96;
    static constexpr uint8_t PassiveLimit = 128;   // either counter at or above it: error passive
    static constexpr uint8_t RecoveryCount = 127;  // TXERR at bus-off, counted down during recovery

    // What changed in one step, for the interrupt register.
    struct Change {
        bool warning = false;  // SR.ES flipped (EI)
        bool passive = false;  // error passive entered or left (EPI)
        bool busOff = false;   // SR.BS flipped (EI)
    };

    void Reset();  // hardware reset: counters 0, limit 96, bus-on

    uint8_t Tec() const { return tec_; }
    uint8_t Rec() const { return rec_; }
    uint8_t WarningLimit() const { return ewlr_; }
    bool Warning() const { return warning_; }  // SR.ES as last published
    bool BusOff() const { return busOff_; }    // SR.BS
    bool Passive() const { return !busOff_ && (tec_ >= PassiveLimit || rec_ >= PassiveLimit); }
    // Whether Apply(tecIncrease, recIncrease) would change a counter or a published state.
    bool Changes(uint32_t tecIncrease, uint32_t recIncrease) const {
        if (busOff_) {
            return false;
        }
        if (tecIncrease != 0 || recIncrease != 0) {
            return true;
        }
        return (tec_ >= ewlr_ || rec_ >= ewlr_) != warning_ || Passive() != passive_;
    }

    // Register writes, in reset mode only (the controller checks the mode). Their
    // effect on the status bits waits until reset mode is left (Publish).
    void WriteTec(uint8_t value);
    void WriteRec(uint8_t value);
    void WriteWarningLimit(uint8_t value) { ewlr_ = value; }

    // A frame sent without error.
    Change Transmitted();
    // A frame received without error: REC down by one, or from above 127 back into
    // 119..127.
    Change Received();
    // Counter changes the bus worked out for one error; true in `busOff` when the
    // transmit counter went past 255.
    Change Apply(uint32_t tecIncrease, uint32_t recIncrease);
    // Leaving reset mode: counter values written in reset mode take effect now. A
    // TXERR of 255 written there starts a bus-off as a bus error would.
    Change LeaveReset();
    // Bus-off recovery: TXERR shows the occurrences of 11 recessive bits still to wait
    // for; at the end the controller is bus-on with both counters 0.
    void ShowRecovery(uint32_t occurrencesLeft);
    Change Recovered();
    // A write to TXERR of 0..254 during bus-off ends it: the controller then waits for
    // one occurrence of 11 recessive bits only.
    bool ShortRecovery() const { return shortRecovery_; }

  private:
    Change Publish();
    Change EnterBusOff();

    uint8_t tec_ = 0;
    uint8_t rec_ = 0;
    uint8_t ewlr_ = DefaultWarningLimit;
    bool warning_ = false;
    bool passive_ = false;
    bool busOff_ = false;
    bool shortRecovery_ = false;
    bool forcedBusOff_ = false;  // 255 written in reset mode
};

}  // namespace sim
