#include "sim/chips/fault_confinement.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint32_t CounterMax = 255;
// A good reception brings a receive counter above 127 back into 119..127; the
// controller takes the top of that range.
constexpr uint8_t RecAfterPassive = 127;
constexpr uint8_t ForcedBusOffTec = 255;

}  // namespace

void FaultConfinement::Reset() {
    *this = FaultConfinement{};
}

void FaultConfinement::WriteTec(uint8_t value) {
    if (busOff_ && value != ForcedBusOffTec) {
        shortRecovery_ = true;
    }
    forcedBusOff_ = value == ForcedBusOffTec;
    tec_ = value;
}

void FaultConfinement::WriteRec(uint8_t value) {
    if (!busOff_) {
        rec_ = value;  // frozen at 0 while bus-off
    }
}

FaultConfinement::Change FaultConfinement::Transmitted() {
    if (tec_ > 0) {
        --tec_;
    }
    return Publish();
}

FaultConfinement::Change FaultConfinement::Received() {
    if (rec_ >= PassiveLimit) {
        rec_ = RecAfterPassive;
    } else if (rec_ > 0) {
        --rec_;
    }
    return Publish();
}

FaultConfinement::Change FaultConfinement::Apply(uint32_t tecIncrease, uint32_t recIncrease) {
    if (busOff_) {
        return {};
    }
    rec_ = static_cast<uint8_t>(std::min<uint32_t>(rec_ + recIncrease, CounterMax));
    if (tec_ + tecIncrease > CounterMax) {
        return EnterBusOff();
    }
    tec_ = static_cast<uint8_t>(tec_ + tecIncrease);
    return Publish();
}

FaultConfinement::Change FaultConfinement::LeaveReset() {
    if (forcedBusOff_) {
        forcedBusOff_ = false;
        return EnterBusOff();
    }
    if (busOff_ && shortRecovery_) {
        Change change = Recovered();
        return change;
    }
    return Publish();
}

void FaultConfinement::ShowRecovery(uint32_t occurrencesLeft) {
    tec_ = static_cast<uint8_t>(
        occurrencesLeft == 0 ? 0 : std::min<uint32_t>(occurrencesLeft - 1, RecoveryCount));
}

FaultConfinement::Change FaultConfinement::Recovered() {
    busOff_ = false;
    shortRecovery_ = false;
    tec_ = 0;
    rec_ = 0;
    Change change = Publish();
    change.busOff = true;
    return change;
}

FaultConfinement::Change FaultConfinement::EnterBusOff() {
    busOff_ = true;
    shortRecovery_ = false;
    tec_ = RecoveryCount;
    rec_ = 0;
    Change change;
    change.busOff = true;
    // The error status stays set through bus-off and its recovery.
    if (!warning_) {
        warning_ = true;
        change.warning = true;
    }
    if (passive_) {
        passive_ = false;  // bus-off is not error passive; the interrupt is not raised for it
    }
    return change;
}

FaultConfinement::Change FaultConfinement::Publish() {
    Change change;
    if (busOff_) {
        return change;
    }
    const bool warning = tec_ >= ewlr_ || rec_ >= ewlr_;
    if (warning != warning_) {
        warning_ = warning;
        change.warning = true;
    }
    const bool passive = Passive();
    if (passive != passive_) {
        passive_ = passive;
        change.passive = true;
    }
    return change;
}

}  // namespace sim
