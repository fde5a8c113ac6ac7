#include "sim/chips/sja1000.h"

#include <algorithm>

namespace sim {

using namespace vorncan::reg;
using namespace sja;

namespace {

constexpr uint32_t RxRamMask = RxFifoBytes - 1;
static_assert((RxFifoBytes & RxRamMask) == 0, "the FIFO ring index wraps by masking");

constexpr bool InFrameBuffer(uint32_t offset) {
    return offset >= FRAME_BUFFER && offset <= FRAME_BUFFER_END;
}

// Bytes a frame takes in the FIFO: header, then data bytes (none for a remote frame).
constexpr uint32_t StoredBytes(bool extended, bool rtr, uint8_t dlc) {
    const uint32_t data = rtr ? 0 : std::min<uint32_t>(dlc & FRAME_INFO_DLC, MaxDataBytes);
    return (extended ? ExtHeaderBytes : StdHeaderBytes) + data;
}

// Identifier and RTR bits as registers 17..20 of the frame buffer lay them out; the
// acceptance filter compares the same layout.
using IdBytes = std::array<uint8_t, 4>;

IdBytes IdentifierBytes(const CanFrame& f) {
    IdBytes b{};
    if (f.extended) {
        b[0] = static_cast<uint8_t>(f.id >> 21);
        b[1] = static_cast<uint8_t>(f.id >> 13);
        b[2] = static_cast<uint8_t>(f.id >> 5);
        b[3] = static_cast<uint8_t>(((f.id << 3) & EXT_ID4_BITS) | (f.rtr ? EXT_ID4_RTR : 0));
    } else {
        b[0] = static_cast<uint8_t>(f.id >> 3);
        b[1] = static_cast<uint8_t>(((f.id << 5) & STD_ID2_BITS) | (f.rtr ? STD_ID2_RTR : 0));
    }
    return b;
}

// Whether `value` matches `code` in every bit that `care` selects and the mask does
// not declare don't-care.
constexpr bool Matches(uint8_t value, uint8_t code, uint8_t mask, uint8_t care) {
    return ((value ^ code) & ~mask & care) == 0;
}

constexpr uint8_t LowNibble = 0x0F;
constexpr uint8_t AllBits = 0xFF;
constexpr uint8_t StdId2AndRtr = STD_ID2_BITS | STD_ID2_RTR;
constexpr uint8_t ExtId4AndRtr = EXT_ID4_BITS | EXT_ID4_RTR;

}  // namespace

Sja1000::Sja1000() {
    HardwareReset();
}

// The bus is not told: it is gone before the board is (it lives on the machine's
// timed parts, the board in the machine's slots).
Sja1000::~Sja1000() = default;

// ---- Reset and mode ---------------------------------------------------------------

void Sja1000::HardwareReset() {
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
    skipFrame_ = false;
    fault_.Reset();
    if (recovering_ && bus_ != nullptr) {
        bus_->AwaitBusFree(this, 0);
    }
    recovering_ = false;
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
        if (recovering_) {
            // Bus-off stays; the recovery count is frozen where it got to.
            fault_.ShowRecovery(recoveryLeft);
            if (bus_ != nullptr) {
                bus_->AwaitBusFree(this, 0);
            }
            recovering_ = false;
        }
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
    // The controller refuses to sleep while an interrupt is pending or it has a
    // transmission to make, and reports that as a wake-up.
    if (InterruptOutputActive() || txPending_) {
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

// ---- Register reads -----------------------------------------------------------------

uint8_t Sja1000::Read8(uint32_t offset) {
    if (StatusReadPlain(offset)) [[likely]] {
        return StatusRegister();
    }
    const uint8_t value = View(offset);
    if (pelican_) {
        if (offset == IR) {
            ir_ = 0;  // every bit clears on read; the receive interrupt follows the FIFO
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
        // The receive window shows the RAM from the head of the FIFO on.
        return ram_[(rxHead_ + offset - FRAME_BUFFER) & RxRamMask];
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
    if (pelican_) {
        WritePeliCan(offset, value);
    } else {
        WriteBasicCan(offset, value);
    }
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
        if (sending_) {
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
    const uint8_t info = txBuffer_[0];
    CanFrame f;
    f.extended = (info & FRAME_INFO_FF) != 0;
    f.rtr = (info & FRAME_INFO_RTR) != 0;
    f.dlc = static_cast<uint8_t>(info & FRAME_INFO_DLC);
    uint32_t data = 0;
    if (f.extended) {
        f.id = (static_cast<uint32_t>(txBuffer_[1]) << 21) | (static_cast<uint32_t>(txBuffer_[2]) << 13) |
               (static_cast<uint32_t>(txBuffer_[3]) << 5) | (static_cast<uint32_t>(txBuffer_[4]) >> 3);
        data = ExtHeaderBytes;
    } else {
        f.id = (static_cast<uint32_t>(txBuffer_[1]) << 3) | (static_cast<uint32_t>(txBuffer_[2]) >> 5);
        data = StdHeaderBytes;
    }
    for (uint32_t i = 0; i < f.DataBytes(); ++i) {
        f.data[i] = txBuffer_[data + i];
    }
    txFrame_ = f;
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

void Sja1000::ReleaseReceiveBuffer() {
    if (rmc_ == 0) {
        return;
    }
    const uint32_t bytes = HeadFrameBytes();
    rxHead_ = static_cast<uint8_t>((rxHead_ + bytes) & RxRamMask);
    rxUsed_ = static_cast<uint8_t>(rxUsed_ - bytes);
    --rmc_;
}

// ---- Receive FIFO -------------------------------------------------------------------

uint32_t Sja1000::HeadFrameBytes() const {
    const uint8_t info = ram_[rxHead_];
    return StoredBytes((info & FRAME_INFO_FF) != 0, (info & FRAME_INFO_RTR) != 0, info);
}

bool Sja1000::Store(const CanFrame& f) {
    const uint32_t bytes = StoredBytes(f.extended, f.rtr, f.dlc);
    if (rxUsed_ + bytes > RxFifoBytes) {
        ++framesOverrun_;
        if (!dataOverrun_) {
            dataOverrun_ = true;
            if ((ier_ & IER_DOIE) != 0) {
                ir_ |= IR_DOI;
            }
        }
        return false;
    }
    std::array<uint8_t, MaxFrameImage> image{};
    image[0] = static_cast<uint8_t>((f.extended ? FRAME_INFO_FF : 0) | (f.rtr ? FRAME_INFO_RTR : 0) |
                                    (f.dlc & FRAME_INFO_DLC));
    const IdBytes id = IdentifierBytes(f);
    const uint32_t header = f.extended ? ExtHeaderBytes : StdHeaderBytes;
    for (uint32_t i = 1; i < header; ++i) {
        image[i] = id[i - 1];
    }
    for (uint32_t i = 0; i < bytes - header; ++i) {
        image[header + i] = f.data[i];
    }
    const uint32_t tail = rxHead_ + rxUsed_;
    for (uint32_t i = 0; i < bytes; ++i) {
        ram_[(tail + i) & RxRamMask] = image[i];
    }
    rxUsed_ = static_cast<uint8_t>(rxUsed_ + bytes);
    ++rmc_;
    ++framesReceived_;
    return true;
}

CanFrame Sja1000::FrameAt(uint32_t at) const {
    auto byte = [this, at](uint32_t i) { return ram_[(at + i) & RxRamMask]; };
    const uint8_t info = byte(0);
    CanFrame f;
    f.extended = (info & FRAME_INFO_FF) != 0;
    f.rtr = (info & FRAME_INFO_RTR) != 0;
    f.dlc = static_cast<uint8_t>(info & FRAME_INFO_DLC);
    uint32_t data = 0;
    if (f.extended) {
        f.id = ((static_cast<uint32_t>(byte(1)) << 24) | (static_cast<uint32_t>(byte(2)) << 16) |
                (static_cast<uint32_t>(byte(3)) << 8) | byte(4)) >>
               3;
        data = ExtHeaderBytes;
    } else {
        f.id = ((static_cast<uint32_t>(byte(1)) << 8) | byte(2)) >> 5;
        data = StdHeaderBytes;
    }
    for (uint32_t i = 0; i < f.DataBytes(); ++i) {
        f.data[i] = byte(data + i);
    }
    return f;
}

std::vector<CanFrame> Sja1000::FifoFrames() const {
    std::vector<CanFrame> frames;
    uint32_t at = rxHead_;
    for (uint32_t n = 0; n < rmc_; ++n) {
        const CanFrame f = FrameAt(at);
        frames.push_back(f);
        at += StoredBytes(f.extended, f.rtr, f.dlc);
    }
    return frames;
}

// ---- Acceptance filter --------------------------------------------------------------

bool Sja1000::Accepts(const CanFrame& f) const {
    const IdBytes b = IdentifierBytes(f);
    const uint8_t dataBytes = f.DataBytes();
    // Data bytes the frame does not carry are not compared.
    auto data = [&](uint32_t i, uint32_t filterByte, uint8_t care) {
        return i >= dataBytes || Matches(f.data[i], acr_[filterByte], amr_[filterByte], care);
    };
    auto idByte = [&](uint32_t i, uint32_t filterByte, uint8_t care) {
        return Matches(b[i], acr_[filterByte], amr_[filterByte], care);
    };

    if ((modBits_ & MOD_AFM) != 0) {
        if (f.extended) {
            return idByte(0, 0, AllBits) && idByte(1, 1, AllBits) && idByte(2, 2, AllBits) &&
                   idByte(3, 3, ExtId4AndRtr);
        }
        return idByte(0, 0, AllBits) && idByte(1, 1, StdId2AndRtr) && data(0, 2, AllBits) &&
               data(1, 3, AllBits);
    }

    // Dual filter: either of two shorter filters.
    if (f.extended) {
        // Both compare identifier bits 28..13.
        const bool first = idByte(0, 0, AllBits) && idByte(1, 1, AllBits);
        const bool second = idByte(0, 2, AllBits) && idByte(1, 3, AllBits);
        return first || second;
    }
    // The first filter also compares the first data byte: its high nibble with ACR1
    // bits 3..0, its low nibble with ACR3 bits 3..0.
    const bool dataHigh =
        dataBytes == 0 || Matches(static_cast<uint8_t>(f.data[0] >> 4), acr_[1], amr_[1], LowNibble);
    const bool dataLow = dataBytes == 0 || Matches(f.data[0], acr_[3], amr_[3], LowNibble);
    const bool first = idByte(0, 0, AllBits) && idByte(1, 1, StdId2AndRtr) && dataHigh && dataLow;
    const bool second = idByte(0, 2, AllBits) && idByte(1, 3, StdId2AndRtr);
    return first || second;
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
        return;
    }
    // Not repeated: a single shot, or an abort asked for while the frame was on the
    // wire. The transmission is not complete.
    if (txSingleShot_ || txAbort_) {
        ReleaseTransmitBuffer();
    }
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
}

void Sja1000::WireActivity(bool busy, bool sending) {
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
        return;
    }
    (sending ? sending_ : receiving_) = true;
}

void Sja1000::BusFree() {
    if (recovering_) {
        recovering_ = false;
        ApplyChange(fault_.Recovered());
    }
    Kick();
}

uint8_t Sja1000::TxErrorRegister() const {
    if (recovering_ && bus_ != nullptr) {
        const uint32_t left = bus_->BusFreeLeft(this);
        return static_cast<uint8_t>(
            left == 0 ? 0 : std::min<uint32_t>(left - 1, FaultConfinement::RecoveryCount));
    }
    return fault_.Tec();
}

void Sja1000::FrameReceived(const CanFrame& frame) {
    if (skipFrame_) {
        return;
    }
    Receive(frame);
}

bool Sja1000::InjectFrame(const CanFrame& frame) {
    return Receive(frame);
}

bool Sja1000::Receive(const CanFrame& frame) {
    if (!Participating() || (modBits_ & MOD_SM) != 0) {
        return false;
    }
    ApplyChange(fault_.Received());
    return Accepts(frame) && Store(frame);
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
        bus_->Kick();
    }
}

void Sja1000::Kick() {
    if (bus_ != nullptr) {
        bus_->Kick();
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
