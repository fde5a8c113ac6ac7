// The controller's register file: what a read returns and what a write changes in
// either register layout, and registers stuck by a test.
#include "sim/chips/sja1000.h"

#include <algorithm>

#include "sim/chips/sja1000_layout.h"

namespace sim {

using namespace vorncan::reg;
using namespace sja;

// ---- Register reads -----------------------------------------------------------------

inline uint8_t Sja1000::ReceiveWindow(uint32_t offset) const {
    return ram_[(rxHead_ + offset - FRAME_BUFFER) & RxRamMask];
}

uint8_t Sja1000::Read8(uint32_t offset) {
    if (StatusReadPlain(offset)) [[likely]] {
        return StatusRegister();
    }
    // The receive window in operating mode, as the routine reads a frame: no side
    // effect.
    if (InFrameBuffer(offset) && pelican_ && !resetMode_ && !anyStuck_) {
        return ReceiveWindow(offset);
    }
    // The interrupt register, which a routine serving several ports reads for each of
    // them at every interrupt: every bit clears on read; the receive interrupt follows
    // the FIFO.
    if (offset == IR && pelican_ && !anyStuck_) {
        const auto value = static_cast<uint8_t>(ir_ | (ReceiveInterrupt() ? IR_RI : 0));
        ir_ = 0;
        ReportOutput();
        return value;
    }
    if (offset == ECC && bus_ != nullptr) {
        bus_->CatchUpErrors();  // the capture it releases may be due to be taken first
    }
    const uint8_t value = View(offset);
    if (pelican_) {
        if (offset == IR) {
            ir_ = 0;  // every bit clears on read; the receive interrupt follows the FIFO
            ReportOutput();
        } else if (offset == ECC) {
            eccCaptured_ = false;  // the next bus error is captured again
        } else if (offset == ALC) {
            alcCaptured_ = false;  // and the next arbitration loss
        }
    }
    if (anyStuck_ && offset < Registers && stuck_[offset] && stuckReadsAs_[offset]) {
        return *stuckReadsAs_[offset];
    }
    return value;
}

uint8_t Sja1000::Peek(uint32_t offset) const {
    return View(offset);
}

uint8_t Sja1000::View(uint32_t offset) const {
    if (offset >= Registers) {
        return AllBits;
    }
    return pelican_ ? ViewPeliCan(offset) : ViewBasicCan(offset);
}

uint8_t Sja1000::ViewPeliCan(uint32_t offset) const {
    switch (offset) {
        case MOD:
            return static_cast<uint8_t>(modBits_ | (resetMode_ ? MOD_RM : 0));
        case CMR:
            return AllBits;  // write-only
        case SR:
            return StatusRegister();
        case IR:
            return static_cast<uint8_t>(ir_ | (ReceiveInterrupt() ? IR_RI : 0));
        case IER:
            return ier_;
        case BTR0:
            return btr0_;
        case BTR1:
            return btr1_;
        case OCR:
            return ocr_;
        case ALC:
            return alc_;
        case ECC:
            return ecc_;
        case EWLR:
            return fault_.WarningLimit();
        case RXERR:
            return fault_.Rec();
        case TXERR:
            return TxErrorRegister();
        case RMC:
            return static_cast<uint8_t>(rmc_ & RMC_MASK);
        case RBSA:
            return rxHead_;
        case CDR:
            return cdr_;
        default:
            break;
    }
    if (InFrameBuffer(offset)) {
        if (resetMode_) {
            if (offset <= ACR3) {
                return acr_[offset - ACR0];
            }
            return offset <= AMR3 ? amr_[offset - AMR0] : 0;
        }
        return ReceiveWindow(offset);
    }
    if (offset >= RX_FIFO && offset < RX_FIFO + RxFifoBytes) {
        return ram_[offset - RX_FIFO];
    }
    if (offset >= TX_BUFFER && offset < TX_BUFFER + TxBufferBytes) {
        return txBuffer_[offset - TX_BUFFER];
    }
    if (offset >= FREE_RAM && offset < FREE_RAM + FreeRamBytes) {
        return freeRam_[offset - FREE_RAM];
    }
    return 0;  // reserved and test registers
}

uint8_t Sja1000::ViewBasicCan(uint32_t offset) const {
    switch (offset) {
        case BASIC_CR:
            return static_cast<uint8_t>(basicCr_ | BASIC_CR_ONE | (resetMode_ ? BASIC_CR_RR : 0));
        case CMR:
            return AllBits;
        case SR:
            // No BasicCAN bus traffic is modelled, so the bus never shows as busy.
            return static_cast<uint8_t>(StatusRegister() & ~(SR_RS | SR_TS));
        case BASIC_IR:
            return BASIC_IR_RESERVED;
        case BASIC_ACR:
            return resetMode_ ? acr_[0] : AllBits;
        case BASIC_AMR:
            return resetMode_ ? amr_[0] : AllBits;
        case BTR0:
            return btr0_;
        case BTR1:
            return btr1_;
        case OCR:
            return ocr_;
        case CDR:
            return cdr_;
        default:
            return AllBits;  // BasicCAN frame buffers and test register: not modelled
    }
}

bool Sja1000::ReceiveInterrupt() const {
    return pelican_ && rmc_ != 0 && (ier_ & IER_RIE) != 0;
}

bool Sja1000::InterruptOutputActive() const {
    return ir_ != 0 || ReceiveInterrupt();
}

// ---- Register writes ----------------------------------------------------------------

void Sja1000::Write8(uint32_t offset, uint8_t value) {
    if (offset >= Registers || (anyStuck_ && stuck_[offset])) {
        return;
    }
    if (bus_ != nullptr) {
        bus_->CatchUpErrors();  // what the bus put off is worked out as the registers stood
    }
    if (pelican_) {
        WritePeliCan(offset, value);
    } else {
        WriteBasicCan(offset, value);
    }
    ReportOutput();
}

void Sja1000::WritePeliCan(uint32_t offset, uint8_t value) {
    switch (offset) {
        case MOD:
            WriteMode(value);
            return;
        case CMR:
            Command(value);
            return;
        case IER:
            ier_ = value;
            return;
        case CDR:
            WriteClockDivider(value);
            return;
        default:
            break;
    }
    if (InFrameBuffer(offset)) {
        if (resetMode_) {
            if (offset <= ACR3) {
                acr_[offset - ACR0] = value;
            } else if (offset <= AMR3) {
                amr_[offset - AMR0] = value;
            }
        } else if (!txPending_) {
            // A locked transmit buffer drops the byte without a word.
            txBuffer_[offset - FRAME_BUFFER] = value;
        }
        return;
    }
    if (!resetMode_) {
        return;  // everything below is read-only in operating mode
    }
    if (WriteBusSetup(offset, value)) {
        return;
    }
    switch (offset) {
        case EWLR:
            fault_.WriteWarningLimit(value);
            return;
        case RXERR:
            fault_.WriteRec(value);
            return;
        case TXERR:
            fault_.WriteTec(value);
            return;
        case RBSA:
            rxHead_ = static_cast<uint8_t>(value & RBSA_MASK);  // the FIFO is empty in reset mode
            return;
        default:
            break;
    }
    // The internal RAM takes writes in reset mode only.
    if (offset >= RX_FIFO && offset < RX_FIFO + RxFifoBytes) {
        ram_[offset - RX_FIFO] = value;
    } else if (offset >= TX_BUFFER && offset < TX_BUFFER + TxBufferBytes) {
        txBuffer_[offset - TX_BUFFER] = value;
    } else if (offset >= FREE_RAM && offset < FREE_RAM + FreeRamBytes) {
        freeRam_[offset - FREE_RAM] = value;
    }
}

void Sja1000::WriteBasicCan(uint32_t offset, uint8_t value) {
    switch (offset) {
        case BASIC_CR:
            basicCr_ = static_cast<uint8_t>(value & BASIC_CR_STORED);
            SetResetMode((value & BASIC_CR_RR) != 0);
            return;
        case CDR:
            WriteClockDivider(value);
            return;
        default:
            break;
    }
    if (!resetMode_ || WriteBusSetup(offset, value)) {
        return;
    }
    switch (offset) {
        case BASIC_ACR:
            acr_[0] = value;
            return;
        case BASIC_AMR:
            amr_[0] = value;
            return;
        default:
            return;
    }
}

// Bus timing and output control sit at the same offsets in both register layouts
// and are written only in reset mode.
bool Sja1000::WriteBusSetup(uint32_t offset, uint8_t value) {
    switch (offset) {
        case BTR0:
            btr0_ = value;
            return true;
        case BTR1:
            btr1_ = value;
            return true;
        case OCR:
            ocr_ = value;
            return true;
        default:
            return false;
    }
}

// ---- Stuck registers ----------------------------------------------------------------

void Sja1000::StickRegister(uint32_t offset, std::optional<uint8_t> readsAs) {
    if (offset >= Registers) {
        return;
    }
    stuck_[offset] = true;
    stuckReadsAs_[offset] = readsAs;
    anyStuck_ = true;
}

void Sja1000::UnstickRegister(uint32_t offset) {
    if (offset >= Registers) {
        return;
    }
    stuck_[offset] = false;
    stuckReadsAs_[offset].reset();
    anyStuck_ = std::find(stuck_.begin(), stuck_.end(), true) != stuck_.end();
}

void Sja1000::UnstickAll() {
    stuck_.fill(false);
    stuckReadsAs_.fill(std::nullopt);
    anyStuck_ = false;
}

}  // namespace sim
