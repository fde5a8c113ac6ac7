// A stand-alone CAN controller of the SJA1000 family, clocked at 16 MHz, as the
// driver sees it through its 128 register offsets and as a bus segment sees it as
// a node.
//
// Modelled: hardware reset; BasicCAN register layout until CDR selects PeliCAN in
// reset mode (registers only: a BasicCAN controller takes no part in bus traffic);
// in PeliCAN mode reset and operating mode with the registers each lets you write,
// interrupt register and enables, the 64-byte receive FIFO in the internal RAM (RBSA,
// RMC, release, data overrun), transmit buffer lock, transmission request, abort,
// single shot, self reception, listen-only and self-test mode, single and dual
// acceptance filter, fault confinement (error counters, error warning, error passive,
// bus-off and its recovery; fault_confinement.h), error code and arbitration lost
// capture with their interrupts, the 11 recessive bits it waits for after leaving
// reset mode, status bits that follow the bus, sleep and wake-up.
// Not modelled: CLKOUT, the BasicCAN bus behaviour.
//
// The register file is in sja1000_registers.cpp, the receive FIFO and the acceptance
// filter in sja1000_receive.cpp, the transmit path and the node on the bus here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/board_regs.h"
#include "sim/bus/can_bus.h"
#include "sim/chips/fault_confinement.h"
#include "sim/machine/device.h"
#include "sim/machine/interrupt_pin.h"

namespace sim {

// Registers and bits of the controller beyond the board map of platform/board_regs.h.
namespace sja {

inline constexpr uint32_t Registers = vorncan::reg::ControllerRegisters;  // offsets 0..127
inline constexpr Nanos QuantumStepNs = 125;  // two periods of the 16 MHz clock: a quantum per prescaler step

// PeliCAN mode, both modes.
inline constexpr uint8_t MOD_RESERVED = 0xE0;  // read 0
inline constexpr uint8_t MOD_RESET_ONLY =
    vorncan::reg::MOD_LOM | vorncan::reg::MOD_STM | vorncan::reg::MOD_AFM;

inline constexpr uint8_t IR_TI = 1U << 1;   // transmit buffer released
inline constexpr uint8_t IR_EI = 1U << 2;   // error status or bus status changed
inline constexpr uint8_t IR_DOI = 1U << 3;  // data overrun
inline constexpr uint8_t IR_WUI = 1U << 4;  // woke up from sleep
inline constexpr uint8_t IR_EPI = 1U << 5;  // error passive entered or left
inline constexpr uint8_t IR_ALI = 1U << 6;  // arbitration lost
inline constexpr uint8_t IR_BEI = 1U << 7;  // bus error

inline constexpr uint8_t IER_TIE = IR_TI;
inline constexpr uint8_t IER_EIE = IR_EI;
inline constexpr uint8_t IER_DOIE = IR_DOI;
inline constexpr uint8_t IER_WUIE = IR_WUI;
inline constexpr uint8_t IER_EPIE = IR_EPI;
inline constexpr uint8_t IER_ALIE = IR_ALI;
inline constexpr uint8_t IER_BEIE = IR_BEI;

inline constexpr uint32_t ALC = 11;    // arbitration lost capture (read only)
inline constexpr uint32_t ECC = 12;    // error code capture (read only)
inline constexpr uint32_t EWLR = 13;   // error warning limit
inline constexpr uint32_t RXERR = 14;  // receive error counter
inline constexpr uint32_t TXERR = 15;  // transmit error counter
inline constexpr uint8_t EWLR_DEFAULT = FaultConfinement::DefaultWarningLimit;

// Error code capture: kind, direction and frame segment of the last bus error.
inline constexpr uint8_t ECC_CODE_BIT = 0U << 6;
inline constexpr uint8_t ECC_CODE_FORM = 1U << 6;
inline constexpr uint8_t ECC_CODE_STUFF = 2U << 6;
inline constexpr uint8_t ECC_CODE_OTHER = 3U << 6;
inline constexpr uint8_t ECC_DIR_RX = 1U << 5;
inline constexpr uint8_t ECC_SEGMENT = 0x1F;
inline constexpr uint8_t ECC_SEG_ACK_SLOT = 0x19;
inline constexpr uint8_t ECC_ACK_ERROR = ECC_CODE_OTHER | ECC_SEG_ACK_SLOT;  // an unacknowledged transmission

// Reset mode: offsets 16..23 are the acceptance filter, 24..28 reserved.
inline constexpr uint32_t ACR3 = vorncan::reg::ACR0 + 3;
inline constexpr uint32_t AMR3 = vorncan::reg::AMR0 + 3;
inline constexpr uint32_t FILTER_END = AMR3;

inline constexpr uint8_t RMC_MASK = 0x1F;
inline constexpr uint8_t RBSA_MASK = 0x3F;

inline constexpr uint8_t CDR_CBP = 1U << 6;        // comparator bypass
inline constexpr uint8_t CDR_RXINTEN = 1U << 5;    // TX1 as receive interrupt output
inline constexpr uint8_t CDR_RESERVED = 1U << 4;   // reads 0
inline constexpr uint8_t CDR_CLOCK_OFF = 1U << 3;  // CLKOUT off
inline constexpr uint8_t CDR_RESET_ONLY = vorncan::reg::CDR_PELICAN | CDR_CBP | CDR_RXINTEN | CDR_CLOCK_OFF;

inline constexpr uint8_t ALC_BITS = 0x1F;

inline constexpr uint8_t BTR0_BRP = 0x3F;  // baud rate prescaler
inline constexpr uint8_t BTR1_TSEG1 = 0x0F;
inline constexpr uint8_t BTR1_TSEG2 = 0x70;
inline constexpr uint32_t BTR1_TSEG2_SHIFT = 4;
inline constexpr uint32_t QuantaBeyondSegments = 3;  // sync segment plus one each for TSEG1 and TSEG2

// The internal RAM: the receive FIFO, the transmit buffer, three free bytes.
inline constexpr uint32_t RX_FIFO = 32;
inline constexpr uint32_t RxFifoBytes = 64;
inline constexpr uint32_t TX_BUFFER = 96;  // read-only copy of the transmit buffer
inline constexpr uint32_t TxBufferBytes = vorncan::reg::MaxFrameImage;
inline constexpr uint32_t FREE_RAM = TX_BUFFER + TxBufferBytes;  // 109..111
inline constexpr uint32_t FreeRamBytes = 3;

// Frame buffer: header bytes before the data of an 11-bit and a 29-bit frame.
inline constexpr uint32_t StdHeaderBytes = vorncan::reg::STD_DATA - vorncan::reg::FRAME_INFO;
inline constexpr uint32_t ExtHeaderBytes = vorncan::reg::EXT_DATA - vorncan::reg::FRAME_INFO;
inline constexpr uint32_t MaxDataBytes = 8;
inline constexpr uint8_t STD_ID2_BITS = 0xE0;  // register 18: identifier bits 2..0
inline constexpr uint8_t EXT_ID4_BITS = 0xF8;  // register 20: identifier bits 4..0

// BasicCAN layout (CDR bit 7 clear), as far as it is modelled.
inline constexpr uint32_t BASIC_CR = 0;
inline constexpr uint8_t BASIC_CR_RR = 1U << 0;  // reset request
inline constexpr uint8_t BASIC_CR_RIE = 1U << 1;
inline constexpr uint8_t BASIC_CR_TIE = 1U << 2;
inline constexpr uint8_t BASIC_CR_EIE = 1U << 3;
inline constexpr uint8_t BASIC_CR_OIE = 1U << 4;
inline constexpr uint8_t BASIC_CR_ONE = 1U << 5;   // reads 1
inline constexpr uint8_t BASIC_CR_SYNC = 1U << 6;  // no function; reads as written
inline constexpr uint8_t BASIC_CR_STORED =
    BASIC_CR_RIE | BASIC_CR_TIE | BASIC_CR_EIE | BASIC_CR_OIE | BASIC_CR_SYNC;
inline constexpr uint32_t BASIC_IR = 3;
inline constexpr uint8_t BASIC_IR_RESERVED = 0xE0;  // read 1
inline constexpr uint32_t BASIC_ACR = 4;
inline constexpr uint32_t BASIC_AMR = 5;

}  // namespace sja

class Sja1000 final : public Device, public CanNode, public InterruptOutput {
  public:
    Sja1000();
    ~Sja1000() override;
    Sja1000(const Sja1000&) = delete;
    Sja1000& operator=(const Sja1000&) = delete;

    // ---- Registers (offsets 0..127; above that nothing answers: reads 0xFF) --------
    uint8_t Read8(uint32_t offset) override;
    // Read8 with a status read answered inline, for the window that fronts the
    // controller: a send polls the status register up to 5000 times.
    uint8_t ReadRegister(uint32_t offset) {
        return StatusReadPlain(offset) ? StatusRegister() : Read8(offset);
    }
    void Write8(uint32_t offset, uint8_t value) override;
    // Not while the bus's end is worked out ahead: the status then changes with time.
    bool ReadIsPure(uint32_t offset) const override {
        return StatusReadPlain(offset) && busyUntil_ == NotEnding;
    }

    // ---- Node on a bus segment ---------------------------------------------------
    Nanos BitPeriod() override;
    bool Acknowledges() override;
    const CanFrame* PendingTransmission() override;
    void TransmissionDone(bool acknowledged) override;
    void FrameReceived(const CanFrame& frame) override;
    bool NeedsAcknowledgement() override;
    bool Silent() override { return (modBits_ & vorncan::reg::MOD_LOM) != 0; }
    bool FollowsFrame() override { return !skipFrame_; }
    bool ErrorCounters(uint8_t& tec, uint8_t& rec) override;
    void BusErrorDetected(const BusError& error) override;
    bool ShowsBusError(const BusError& error) override;
    void ArbitrationLost(uint32_t bit) override;
    void WireActivity(bool busy, bool sending) override;
    void BusFree() override;
    bool SeesFrameEdge(FrameRole before, FrameRole after) override;
    void FrameEndsAt(Nanos end) override { busyUntil_ = end; }

    // The INT pin: active (low) while any interrupt register bit is set. Every entry
    // that may change it reports the change to what the pin is wired to.
    bool InterruptOutputActive() const override;
    bool ReportsChanges() const override { return true; }

    // ---- Test hooks ----------------------------------------------------------------
    // Call these under the machine lock while other threads may use the machine.
    // Whether the controller, on leaving reset mode, waits for 11 recessive bits on
    // the bus before it takes part. On, as the chip does; a test may switch it off to
    // have a controller take part at once. Bus-off recovery always waits.
    void WaitForBusFreeAfterReset(bool on) { waitAfterReset_ = on; }
    // The reset pin: every register to its hardware reset value. Bus timing, output
    // control, acceptance filter and RAM are not influenced by a reset and keep theirs.
    void HardwareReset();
    // Joins a bus segment (leaving the one joined before); null leaves the bus. The
    // bus must outlive the connection.
    void ConnectTo(CanBus* bus);
    CanBus* Bus() const { return bus_; }
    // A register that will not take a value: writes are ignored; reads return readsAs
    // when given, else what the register holds (read side effects still happen).
    void StickRegister(uint32_t offset, std::optional<uint8_t> readsAs = std::nullopt);
    void UnstickRegister(uint32_t offset);
    void UnstickAll();
    // A register's value as a read would return it now, without the read's side
    // effects and ignoring a stuck register.
    uint8_t Peek(uint32_t offset) const;
    // The frames waiting in the receive FIFO, oldest first, and the bytes they take.
    std::vector<CanFrame> FifoFrames() const;
    uint32_t FifoBytes() const { return rxUsed_; }
    // As if the frame had been received from the bus; true when it was stored.
    bool InjectFrame(const CanFrame& frame);
    uint8_t TransmitErrorCount() const { return fault_.Tec(); }
    // TXERR as a read returns it: during a bus-off recovery the count-down of the
    // occurrences of 11 recessive bits still to wait for, else TransmitErrorCount.
    uint8_t TransmitErrorRegister() const { return TxErrorRegister(); }
    uint8_t ReceiveErrorCount() const { return fault_.Rec(); }
    bool BusOff() const { return fault_.BusOff(); }
    bool InResetMode() const { return resetMode_; }
    // Whether the controller takes part in bus traffic now: in operating mode and no
    // longer waiting for the bus to be free.
    bool TakesPart() const { return pelican_ && !resetMode_ && !awaitingBusFree_; }
    bool PeliCanMode() const { return pelican_; }
    bool TransmissionPending() const { return txPending_; }
    // Frames this controller completed, frames it took into its receive FIFO, and
    // frames dropped for lack of FIFO space.
    uint64_t FramesSent() const { return framesSent_; }
    uint64_t FramesReceived() const { return framesReceived_; }
    uint64_t FramesOverrun() const { return framesOverrun_; }

  private:
    uint8_t View(uint32_t offset) const;
    // The receive window in operating mode: the RAM from the head of the FIFO on.
    uint8_t ReceiveWindow(uint32_t offset) const;
    uint8_t ViewPeliCan(uint32_t offset) const;
    uint8_t ViewBasicCan(uint32_t offset) const;
    void WritePeliCan(uint32_t offset, uint8_t value);
    void WriteBasicCan(uint32_t offset, uint8_t value);
    bool WriteBusSetup(uint32_t offset, uint8_t value);
    void WriteMode(uint8_t value);
    void WriteSleep(bool sleep);
    void WriteClockDivider(uint8_t value);
    void SetResetMode(bool reset);
    void Command(uint8_t value);
    void StartTransmission(bool singleShot, bool selfReception);
    void ReleaseTransmitBuffer();
    void ReleaseReceiveBuffer();
    bool Receive(const CanFrame& frame);
    bool Accepts(const CanFrame& frame) const;
    bool Store(const CanFrame& frame);
    uint32_t HeadFrameBytes() const;
    CanFrame FrameAt(uint32_t ramIndex) const;
    // A status read has no side effect and needs none of Read8's handling of other
    // registers, unless a test has stuck a register.
    bool StatusReadPlain(uint32_t offset) const {
        return offset == vorncan::reg::SR && pelican_ && !anyStuck_;
    }
    uint8_t StatusRegister() const {
        namespace reg = vorncan::reg;
        uint8_t sr = 0;
        if (rmc_ != 0) {
            sr |= reg::SR_RBS;
        }
        if (dataOverrun_) {
            sr |= reg::SR_DOS;
        }
        if (!txPending_) {
            sr |= reg::SR_TBS;
        }
        if (txComplete_) {
            sr |= reg::SR_TCS;
        }
        // In reset mode, and until it has seen the bus free after leaving it, the
        // controller waits for the bus to become idle (both status bits set); then they
        // show a frame it receives or sends.
        if (resetMode_ || awaitingBusFree_) {
            sr |= reg::SR_RS | reg::SR_TS;
        } else {
            if (receiving_) {
                sr |= reg::SR_RS;
            }
            if (sending_) {
                sr |= reg::SR_TS;
            }
            if (busyUntil_ != NotEnding) [[unlikely]] {
                sr = AfterFrameEnd(sr);
            }
        }
        if (fault_.Warning()) {
            sr |= reg::SR_ES;
        }
        if (fault_.BusOff()) {
            sr |= reg::SR_BS;
        }
        return sr;
    }
    bool ReceiveInterrupt() const;
    // Whether the frame on the wire, whose end the bus worked out ahead, is over now.
    bool FrameOver() const;
    // The status without the frame's bits once it is over.
    uint8_t AfterFrameEnd(uint8_t sr) const;
    bool OnWire() const { return (sending_ || receiving_) && (busyUntil_ == NotEnding || !FrameOver()); }
    bool Participating() const { return pelican_ && !resetMode_; }
    void ApplyChange(const FaultConfinement::Change& change);
    void EnterBusOff();
    uint8_t TxErrorRegister() const;
    void Raise(uint8_t interrupt);
    void Kick();

    // Mode.
    bool pelican_ = false;
    bool resetMode_ = true;
    uint8_t modBits_ = 0;  // MOD's LOM, STM, AFM and SM
    uint8_t basicCr_ = 0;
    uint8_t cdr_ = 0;

    // Interrupts and status.
    uint8_t ier_ = 0;
    uint8_t ir_ = 0;  // latched interrupts; the receive interrupt is not latched
    bool dataOverrun_ = false;
    bool txComplete_ = true;
    bool sending_ = false;    // a frame of this controller is on the wire
    bool receiving_ = false;  // a frame of another node is on the wire
    // When the frame on the wire ends, the bus idle after it, as the bus worked it out
    // ahead of its event; until WireActivity(false) comes.
    static constexpr Nanos NotEnding = UINT64_MAX;
    Nanos busyUntil_ = NotEnding;
    bool skipFrame_ = false;  // the frame that woke the controller: neither taken nor acknowledged

    // Timing, output control, filter.
    uint8_t btr0_ = 0;
    uint8_t btr1_ = 0;
    uint8_t ocr_ = 0;
    std::array<uint8_t, 4> acr_{};
    std::array<uint8_t, 4> amr_{};

    // Error management.
    FaultConfinement fault_;
    bool recovering_ = false;  // bus-off recovery: waiting for 128 times 11 recessive bits
    bool waitAfterReset_ = true;
    bool awaitingBusFree_ = false;  // not yet taking part: waiting for 11 recessive bits (or 128 times)
    uint8_t ecc_ = 0;
    bool eccCaptured_ = false;
    uint8_t alc_ = 0;
    bool alcCaptured_ = false;

    // Receive FIFO: a ring in the internal RAM whose head RBSA points at.
    std::array<uint8_t, sja::RxFifoBytes> ram_{};
    uint8_t rxHead_ = 0;
    uint8_t rxUsed_ = 0;
    uint8_t rmc_ = 0;

    // Transmit buffer.
    std::array<uint8_t, sja::TxBufferBytes> txBuffer_{};
    std::array<uint8_t, sja::FreeRamBytes> freeRam_{};
    bool txPending_ = false;
    bool txSingleShot_ = false;
    bool txSelfReception_ = false;
    bool txAbort_ = false;  // abort requested while the frame is on the wire
    CanFrame txFrame_{};

    CanBus* bus_ = nullptr;
    uint64_t framesSent_ = 0;
    uint64_t framesOverrun_ = 0;
    uint64_t framesReceived_ = 0;

    // Stuck registers (a test fault).
    bool anyStuck_ = false;
    std::array<bool, sja::Registers> stuck_{};
    std::array<std::optional<uint8_t>, sja::Registers> stuckReadsAs_{};
};

}  // namespace sim
