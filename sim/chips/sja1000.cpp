#include "sim/chips/sja1000.h"

#include <algorithm>

#include "sim/chips/sja1000_layout.h"

namespace sim {

using namespace vorncan::reg;
using namespace sja;

Sja1000::Sja1000() {
    HardwareReset();
}

// The bus is not told: it is gone before the board is (it lives on the machine's
// timed parts, the board in the machine's slots).
Sja1000::~Sja1000() = default;

// ---- Reset and mode ---------------------------------------------------------------

void Sja1000::HardwareReset() {
    if (bus_ != nullptr) {
        bus_->CatchUpErrors();
    }
    pelican_ = false;
    cdr_ = 0;
    resetMode_ = true;
    modBits_ = 0;
    basicCr_ = 0;
    ier_ = 0;
    ir_ = 0;
    dataOverrun_ = false;
    txComplete_ = true;
    sending_ = false;
    receiving_ = false;
    busyUntil_ = NotEnding;
    skipFrame_ = false;
    fault_.Reset();
    if ((recovering_ || awaitingBusFree_) && bus_ != nullptr) {
        bus_->AwaitBusFree(this, 0);
    }
    recovering_ = false;
    awaitingBusFree_ = false;
    ecc_ = 0;
    eccCaptured_ = false;
    alc_ = 0;
    alcCaptured_ = false;
    txAbort_ = false;
    rxHead_ = 0;
    rxUsed_ = 0;
    rmc_ = 0;
    txPending_ = false;
    txSingleShot_ = false;
    txSelfReception_ = false;
    Kick();
    ReportOutput();
}

void Sja1000::SetResetMode(bool reset) {
    if (reset == resetMode_) {
        return;
    }
    // How far a bus-off recovery got, read while the controller still takes part.
    const uint32_t recoveryLeft = recovering_ && bus_ != nullptr ? bus_->BusFreeLeft(this) : 0;
    resetMode_ = reset;
    if (reset) {
        // Entering reset mode aborts bus activity: the FIFO empties (RBSA keeps its
        // value), a pending transmission is dropped and sleep ends.
        modBits_ &= static_cast<uint8_t>(~MOD_SM);
        rxUsed_ = 0;
        rmc_ = 0;
        dataOverrun_ = false;
        txPending_ = false;
        txAbort_ = false;
        sending_ = false;
        receiving_ = false;
        busyUntil_ = NotEnding;
        if (recovering_) {
            // Bus-off stays; the recovery count is frozen where it got to.
            fault_.ShowRecovery(recoveryLeft);
        }
        if ((recovering_ || awaitingBusFree_) && bus_ != nullptr) {
            bus_->AwaitBusFree(this, 0);
        }
        recovering_ = false;
        awaitingBusFree_ = false;
        Kick();
        return;
    }
    // Counter values written in reset mode take effect on the status now; a TXERR of
    // 255 written there starts a bus-off.
    ApplyChange(fault_.LeaveReset());
    if (resetMode_) {
        return;  // bus-off set reset mode again
    }
    // Before taking part the controller waits for the bus to be free: 11 recessive
    // bits, or 128 times as many to recover from bus-off.
    recovering_ = fault_.BusOff();
    if (bus_ != nullptr && pelican_ && (recovering_ || waitAfterReset_)) {
        awaitingBusFree_ = true;
        bus_->AwaitBusFree(this, recovering_ ? uint32_t{fault_.Tec()} + 1 : 1);
    }
    Kick();
}

void Sja1000::WriteMode(uint8_t value) {
    if (resetMode_) {
        // Listen-only, self-test and filter mode may change in reset mode, also by
        // the very write that leaves it; sleep cannot be set there.
        modBits_ = static_cast<uint8_t>((modBits_ & ~MOD_RESET_ONLY) | (value & MOD_RESET_ONLY));
    } else {
        WriteSleep((value & MOD_SM) != 0);
    }
    // Listen-only changes only in reset mode, where the node is off the bus anyway.
    SetResetMode((value & MOD_RM) != 0);
}

void Sja1000::WriteSleep(bool sleep) {
    const bool asleep = (modBits_ & MOD_SM) != 0;
    if (sleep == asleep) {
        return;
    }
    if (!sleep) {
        modBits_ &= static_cast<uint8_t>(~MOD_SM);
        if ((ier_ & IER_WUIE) != 0) {
            ir_ |= IR_WUI;
        }
        Kick();
        return;
    }
    // The controller goes to sleep only with no bus activity and no interrupt
    // pending; a request it cannot take (a frame on the wire, an interrupt pending, a
    // transmission to make, or the bus not yet seen free since reset mode was left)
    // is reported as a wake-up.
    const bool busActive = OnWire() || awaitingBusFree_;
    if (InterruptOutputActive() || txPending_ || busActive) {
        if ((ier_ & IER_WUIE) != 0) {
            ir_ |= IR_WUI;
        }
        return;
    }
    modBits_ |= MOD_SM;
    Kick();
}

void Sja1000::WriteClockDivider(uint8_t value) {
    const uint8_t keep = resetMode_ ? 0 : CDR_RESET_ONLY;
    cdr_ = static_cast<uint8_t>(((cdr_ & keep) | (value & ~keep)) & ~CDR_RESERVED);
    pelican_ = (cdr_ & CDR_PELICAN) != 0;
}

// ---- Commands -----------------------------------------------------------------------

void Sja1000::Command(uint8_t value) {
    if (resetMode_) {
        return;  // nothing to transmit, release or clear in reset mode
    }
    if ((value & CMR_RRB) != 0) {
        ReleaseReceiveBuffer();
    }
    if ((value & CMR_CDO) != 0) {
        dataOverrun_ = false;
    }
    if ((value & (CMR_TR | CMR_SRR)) != 0) {
        // Together with a request, abort means a single attempt; a transmission request
        // together with self reception is a plain transmission request.
        if (!txPending_) {
            const bool request = (value & CMR_TR) != 0;
            StartTransmission((value & CMR_AT) != 0, !request);
        }
    } else if ((value & CMR_AT) != 0 && txPending_) {
        if (sending_ && OnWire()) {
            // A frame on the wire is not stopped: the buffer stays locked until it ends,
            // and it is not repeated after an error.
            txAbort_ = true;
        } else {
            ReleaseTransmitBuffer();
            Kick();
        }
    }
}

void Sja1000::StartTransmission(bool singleShot, bool selfReception) {
    txFrame_ = DecodeFrameImage([this](uint32_t i) { return txBuffer_[i]; });
    txPending_ = true;
    txComplete_ = false;
    txSingleShot_ = singleShot;
    txSelfReception_ = selfReception;
    txAbort_ = false;
    Kick();
}

void Sja1000::ReleaseTransmitBuffer() {
    txPending_ = false;
    txAbort_ = false;
    Raise(IER_TIE);
}

void Sja1000::Raise(uint8_t interrupt) {
    if ((ier_ & interrupt) != 0) {
        ir_ |= interrupt;  // each enable bit sits where its interrupt bit does
    }
}

// ---- Node on the bus ----------------------------------------------------------------

Nanos Sja1000::BitPeriod() {
    if (!Participating()) {
        return 0;
    }
    const Nanos quantum = QuantumStepNs * ((btr0_ & BTR0_BRP) + 1U);
    const Nanos quanta =
        (btr1_ & BTR1_TSEG1) + ((btr1_ & BTR1_TSEG2) >> BTR1_TSEG2_SHIFT) + QuantaBeyondSegments;
    return quantum * quanta;
}

bool Sja1000::Acknowledges() {
    return Participating() && (modBits_ & (MOD_LOM | MOD_SM)) == 0 && !skipFrame_;
}

bool Sja1000::NeedsAcknowledgement() {
    return (modBits_ & MOD_STM) == 0;
}

const CanFrame* Sja1000::PendingTransmission() {
    if (!Participating() || !txPending_ || txAbort_ || (modBits_ & (MOD_LOM | MOD_SM)) != 0) {
        return nullptr;
    }
    return &txFrame_;
}

void Sja1000::TransmissionDone(bool acknowledged) {
    if (!Participating() || !txPending_) {
        return;  // aborted, or reset meanwhile
    }
    // In self-test mode a missing acknowledgement is no error.
    if (acknowledged || (modBits_ & MOD_STM) != 0) {
        ++framesSent_;
        txComplete_ = true;
        ReleaseTransmitBuffer();
        if (txSelfReception_ && Accepts(txFrame_)) {
            Store(txFrame_);
        }
        ApplyChange(fault_.Transmitted());
        ReportOutput();
        return;
    }
    // Not repeated: a single shot, or an abort asked for while the frame was on the
    // wire. The transmission is not complete.
    if (txSingleShot_ || txAbort_) {
        ReleaseTransmitBuffer();
    }
    ReportOutput();
}

void Sja1000::ArbitrationLost(uint32_t bit) {
    if (!Participating()) {
        return;
    }
    // The capture holds until ALC is read; only a capture raises the interrupt.
    if (!alcCaptured_) {
        alc_ = static_cast<uint8_t>(bit & ALC_BITS);
        alcCaptured_ = true;
        Raise(IER_ALIE);
    }
    if (txPending_ && (txSingleShot_ || txAbort_)) {
        ReleaseTransmitBuffer();
    }
    ReportOutput();
}

bool Sja1000::ErrorCounters(uint8_t& tec, uint8_t& rec) {
    tec = fault_.Tec();
    rec = fault_.Rec();
    return true;
}

void Sja1000::BusErrorDetected(const BusError& error) {
    if (!Participating()) {
        return;
    }
    if (error.kind == BusErrorKind::Ack && (modBits_ & MOD_STM) != 0) {
        return;  // self-test mode needs no acknowledgement
    }
    // The capture holds until ECC is read; only a capture raises the interrupt.
    if (!eccCaptured_) {
        uint8_t code = ECC_CODE_OTHER;
        switch (error.kind) {
            case BusErrorKind::Bit:
                code = ECC_CODE_BIT;
                break;
            case BusErrorKind::Form:
                code = ECC_CODE_FORM;
                break;
            case BusErrorKind::Stuff:
                code = ECC_CODE_STUFF;
                break;
            default:
                break;
        }
        ecc_ = static_cast<uint8_t>(code | (error.transmitting ? 0 : ECC_DIR_RX) |
                                    (static_cast<uint8_t>(error.segment) & ECC_SEGMENT));
        eccCaptured_ = true;
        Raise(IER_BEIE);
    }
    ApplyChange(fault_.Apply(error.tecIncrease, error.recIncrease));
    ReportOutput();
}

// Nothing to show: no capture (one is held until ECC is read), no counter or state
// change. Every register write and every ECC read catch the bus up first.
bool Sja1000::ShowsBusError(const BusError& error) {
    if (!Participating() || (error.kind == BusErrorKind::Ack && (modBits_ & MOD_STM) != 0)) {
        return false;
    }
    return !eccCaptured_ || fault_.Changes(error.tecIncrease, error.recIncrease);
}

void Sja1000::WireActivity(bool busy, bool sending) {
    busyUntil_ = NotEnding;
    if (!busy) {
        sending_ = false;
        receiving_ = false;
        return;
    }
    if (!Participating()) {
        return;
    }
    skipFrame_ = false;
    if ((modBits_ & MOD_SM) != 0 && !sending) {
        // The first dominant bit wakes the controller; it has missed the start of the
        // frame, so it neither takes nor acknowledges it.
        WriteSleep(false);
        skipFrame_ = true;
        ReportOutput();
        return;
    }
    (sending ? sending_ : receiving_) = true;
}

bool Sja1000::SeesFrameEdge(FrameRole before, FrameRole after) {
    if (before == FrameRole::None && after == FrameRole::None) {
        return false;
    }
    const bool plain = Participating() && !skipFrame_ && (modBits_ & MOD_SM) == 0;
    // A frame received straight after another leaves the receive status set
    // (WireActivity clears and sets it again at the same time) and changes nothing
    // else a register shows.
    if (before == FrameRole::Receives && after == FrameRole::Receives) {
        return !(plain && receiving_ && !sending_);
    }
    // A frame followed by an idle bus: the status bits show the end of themselves,
    // from the time FrameEndsAt gives.
    if (after == FrameRole::None) {
        const bool receives = before == FrameRole::Receives && receiving_ && !sending_;
        const bool sends = before == FrameRole::Sends && sending_ && !receiving_;
        return !(plain && bus_ != nullptr && (receives || sends));
    }
    return true;
}

bool Sja1000::FrameOver() const {
    return bus_ != nullptr && bus_->Time() >= busyUntil_;
}

uint8_t Sja1000::AfterFrameEnd(uint8_t sr) const {
    return FrameOver() ? static_cast<uint8_t>(sr & ~(SR_RS | SR_TS)) : sr;
}

void Sja1000::BusFree() {
    awaitingBusFree_ = false;
    if (recovering_) {
        recovering_ = false;
        ApplyChange(fault_.Recovered());
    }
    Kick();
    ReportOutput();
}

uint8_t Sja1000::TxErrorRegister() const {
    if (recovering_ && bus_ != nullptr) {
        const uint32_t left = bus_->BusFreeLeft(this);
        return static_cast<uint8_t>(
            left == 0 ? 0 : std::min<uint32_t>(left - 1, FaultConfinement::RecoveryCount));
    }
    return fault_.Tec();
}

void Sja1000::ApplyChange(const FaultConfinement::Change& change) {
    if (change.warning || change.busOff) {
        Raise(IER_EIE);
    }
    if (change.passive) {
        Raise(IER_EPIE);
    }
    if (!change.warning && !change.passive && !change.busOff) {
        return;
    }
    if (bus_ != nullptr) {
        NodeErrorState state;
        state.warning = fault_.Warning();
        state.passive = fault_.Passive();
        state.busOff = fault_.BusOff();
        state.restarted = change.busOff && !fault_.BusOff();
        state.tec = fault_.Tec();
        state.rec = fault_.Rec();
        state.warningLimit = fault_.WarningLimit();
        bus_->ReportErrorState(this, state);
    }
    if (change.busOff && fault_.BusOff()) {
        EnterBusOff();
    }
}

// Bus-off puts the controller into reset mode by itself.
void Sja1000::EnterBusOff() {
    SetResetMode(true);
}

void Sja1000::ConnectTo(CanBus* bus) {
    if (bus == bus_) {
        return;
    }
    if (bus_ != nullptr) {
        bus_->Detach(this);
    }
    bus_ = bus;
    if (bus_ != nullptr) {
        bus_->Attach(this);
        // A controller in operating mode joining a bus (or still waiting on the one it
        // left) first waits for it to be free, as after reset mode.
        if (Participating() && (awaitingBusFree_ || recovering_ || waitAfterReset_)) {
            awaitingBusFree_ = true;
            bus_->AwaitBusFree(this, recovering_ ? uint32_t{fault_.Tec()} + 1 : 1);
        }
        bus_->Kick();
    }
}

void Sja1000::Kick() {
    if (bus_ != nullptr) {
        bus_->Kick();
    }
}

}  // namespace sim