#include "sim/bus/frame_bits.h"

#include <algorithm>

namespace sim {

bool CanFrame::operator==(const CanFrame& other) const {
    using frame_bits::ExtendedIdMask;
    using frame_bits::StandardIdMask;
    const uint32_t mask = extended ? ExtendedIdMask : StandardIdMask;
    return extended == other.extended && rtr == other.rtr && dlc == other.dlc &&
           (id & mask) == (other.id & mask) &&
           std::equal(data.begin(), data.begin() + DataBytes(), other.data.begin());
}

namespace frame_bits {
namespace {

// Writes the fields from start of frame to the end of the data field, the part the
// CRC covers, most significant bit first.
template <typename Sink>
void WriteCoveredFields(const CanFrame& frame, Sink& out) {
    const uint32_t rtr = frame.rtr ? Recessive : Dominant;
    out.Covered(Dominant, 1);  // start of frame
    if (frame.extended) {
        const uint32_t id = frame.id & ExtendedIdMask;
        out.Covered(id >> ExtensionIdBits, StandardIdBits);
        out.Covered(Recessive, 1);  // SRR
        out.Covered(Recessive, 1);  // IDE
        out.Covered(id & ExtensionIdMask, ExtensionIdBits);
        out.Covered(rtr, 1);
        out.Covered(Dominant, 1);  // r1
        out.Covered(Dominant, 1);  // r0
    } else {
        out.Covered(frame.id & StandardIdMask, StandardIdBits);
        out.Covered(rtr, 1);
        out.Covered(Dominant, 1);  // IDE
        out.Covered(Dominant, 1);  // r0
    }
    out.Covered(frame.dlc, DlcBits);
    for (uint32_t i = 0; i < frame.DataBytes(); ++i) {
        out.Covered(frame.data[i], BitsPerByte);
    }
}

// The bit-serial reference: puts out every bit from start of frame through the CRC
// sequence, stuff bits included, as a transmitter does.
class WireWriter {
  public:
    explicit WireWriter(uint8_t* target) : target_(target) {}

    void Covered(uint32_t value, uint32_t width) {
        for (uint32_t i = width; i-- > 0;) {
            const auto bit = static_cast<uint8_t>((value >> i) & 1U);
            crc_ = Crc15Step(crc_, bit);
            Stuffed(bit);
        }
    }

    void CrcSequence() {
        const uint16_t crc = crc_;
        for (uint32_t i = Crc15Bits; i-- > 0;) {
            Stuffed(static_cast<uint8_t>((crc >> i) & 1U));
        }
    }

    void Plain(uint8_t bit, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            Put(bit);
        }
    }

    uint32_t Count() const { return count_; }

  private:
    void Stuffed(uint8_t bit) {
        Put(bit);
        run_ = bit == last_ ? run_ + 1 : 1;
        last_ = bit;
        if (run_ == StuffRun) {
            // The stuff bit starts the next run.
            last_ = bit ^ 1U;
            run_ = 1;
            Put(last_);
        }
    }

    void Put(uint8_t bit) {
        target_[count_] = bit;
        ++count_;
    }

    uint8_t* target_;
    uint32_t count_ = 0;
    uint16_t crc_ = 0;
    uint8_t last_ = Recessive;  // the idle bus before start of frame
    uint32_t run_ = 0;
};

// The fast path for counting, run once for every new frame on the segment: the CRC
// and the stuffing applied a byte at a time through tables, straight from the frame's
// bytes. The head (start of frame through the DLC, 19 or 39 bits) is padded in front
// to whole bytes: leading zeros leave a CRC register that starts at zero unchanged,
// and the stuffing skips them. The tests hold it to the bit-serial reference.

// CRC register change for one message byte entering a register whose top 8 bits
// were already folded into the index.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (uint32_t index = 0; index < table.size(); ++index) {
        auto crc = static_cast<uint16_t>(index << (Crc15Bits - BitsPerByte));
        for (uint32_t i = 0; i < BitsPerByte; ++i) {
            crc = Crc15Step(crc, 0);
        }
        table[index] = crc;
    }
    return table;
}
constexpr auto CrcTable = MakeCrcTable();

constexpr uint16_t CrcByte(uint16_t crc, uint32_t byte) {
    const uint32_t index = ((crc >> (Crc15Bits - BitsPerByte)) ^ byte) & 0xFFU;
    return static_cast<uint16_t>(((crc << BitsPerByte) & Crc15Mask) ^ CrcTable[index]);
}

// The stuffing as a machine: a state is the level of the current run and its length
// so far (0 to 4; a run never stays at 5, the stuff bit ends it). States from
// StuffSkipFirst on skip bits of padding before the first real one: StuffSkipFirst + j
// skips j + 1 bits and then starts from the idle bus.
constexpr uint32_t StuffRunStates = 2 * StuffRun;
constexpr uint8_t StuffStart = Recessive * StuffRun;  // the idle bus
constexpr uint8_t StuffSkipFirst = StuffRunStates;
constexpr uint32_t StuffStates = StuffRunStates + BitsPerByte - 1;
constexpr uint8_t StuffStateMask = 0x1F;  // low five bits of an entry: the next state
constexpr uint32_t StuffCountShift = 5;   // top three: stuff bits inserted (at most 2 a byte)

struct StuffStep {
    uint8_t state;
    uint8_t stuffed;
};

constexpr StuffStep StuffBit(uint8_t state, uint32_t bit) {
    if (state >= StuffSkipFirst) {
        return {state == StuffSkipFirst ? StuffStart : static_cast<uint8_t>(state - 1), 0};
    }
    const uint32_t level = state / StuffRun;
    uint32_t run = state % StuffRun;
    run = bit == level ? run + 1 : 1;
    if (run == StuffRun) {
        // The complementary stuff bit is the first of the next run.
        return {static_cast<uint8_t>((bit ^ 1U) * StuffRun + 1), 1};
    }
    return {static_cast<uint8_t>(bit * StuffRun + run), 0};
}

constexpr std::array<std::array<uint8_t, 256>, StuffStates> MakeStuffTable() {
    std::array<std::array<uint8_t, 256>, StuffStates> table{};
    for (uint32_t state = 0; state < StuffStates; ++state) {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            auto s = static_cast<uint8_t>(state);
            uint32_t stuffed = 0;
            for (uint32_t i = BitsPerByte; i-- > 0;) {
                const StuffStep step = StuffBit(s, (byte >> i) & 1U);
                s = step.state;
                stuffed += step.stuffed;
            }
            table[state][byte] = static_cast<uint8_t>(s | (stuffed << StuffCountShift));
        }
    }
    return table;
}
constexpr auto StuffTable = MakeStuffTable();
static_assert(StuffStates - 1 <= StuffStateMask, "a state fits the low bits of an entry");
static_assert(StuffRunStates <= StuffSkipFirst && StuffStart < StuffRunStates);

// The head of a frame, right-aligned: start of frame (dominant) through the DLC.
constexpr uint32_t StandardHeadBits = 1 + StandardIdBits + 3 + DlcBits;
constexpr uint32_t ExtendedHeadBits = 1 + StandardIdBits + 2 + ExtensionIdBits + 3 + DlcBits;
constexpr uint32_t StandardHeadBytes = (StandardHeadBits + BitsPerByte - 1) / BitsPerByte;
constexpr uint32_t ExtendedHeadBytes = (ExtendedHeadBits + BitsPerByte - 1) / BitsPerByte;

uint64_t Head(const CanFrame& frame) {
    const uint64_t rtr = frame.rtr ? Recessive : Dominant;
    const uint64_t dlc = frame.dlc & 0x0FU;
    if (frame.extended) {
        const uint64_t id = frame.id & ExtendedIdMask;
        // SOF, base identifier, SRR, IDE, extension, RTR, r1, r0, DLC.
        return ((id >> ExtensionIdBits) << 27) | (uint64_t{Recessive} << 26) | (uint64_t{Recessive} << 25) |
               ((id & ExtensionIdMask) << 7) | (rtr << 6) | dlc;
    }
    // SOF, identifier, RTR, IDE, r0, DLC.
    return (uint64_t{frame.id & StandardIdMask} << 7) | (rtr << 6) | dlc;
}

class Counter {
  public:
    void Both(uint32_t byte) {
        crc_ = CrcByte(crc_, byte);
        Stuff(byte);
    }
    void Stuff(uint32_t byte) {
        const uint8_t entry = StuffTable[state_][byte];
        state_ = entry & StuffStateMask;
        stuffed_ += entry >> StuffCountShift;
    }
    void Skip(uint32_t bits) { state_ = static_cast<uint8_t>(StuffSkipFirst + bits - 1); }
    uint16_t Crc() const { return crc_; }
    uint32_t Stuffed() const { return stuffed_; }

  private:
    uint16_t crc_ = 0;
    uint8_t state_ = StuffStart;
    uint32_t stuffed_ = 0;
};

}  // namespace

uint32_t StuffedBitsThroughCrc(const CanFrame& frame) {
    const uint64_t head = Head(frame);
    const uint32_t headBits = frame.extended ? ExtendedHeadBits : StandardHeadBits;
    const uint32_t headBytes = frame.extended ? ExtendedHeadBytes : StandardHeadBytes;
    Counter count;
    count.Skip(headBytes * BitsPerByte - headBits);
    for (uint32_t i = headBytes; i-- > 0;) {
        count.Both(static_cast<uint32_t>(head >> (i * BitsPerByte)) & 0xFFU);
    }
    const uint32_t bytes = frame.DataBytes();
    for (uint32_t i = 0; i < bytes; ++i) {
        count.Both(frame.data[i]);
    }
    // The CRC sequence, its last byte padded with a bit that ends the run before it
    // and so inserts nothing.
    const uint32_t crc = count.Crc();
    count.Stuff(crc >> (Crc15Bits - BitsPerByte));
    const uint32_t low = crc & ((1U << (Crc15Bits - BitsPerByte)) - 1);
    count.Stuff((low << 1) | ((low & 1U) ^ 1U));
    return headBits + bytes * BitsPerByte + Crc15Bits + count.Stuffed();
}

uint32_t WriteWire(const CanFrame& frame, std::array<uint8_t, MaxFrameBits>& bits) {
    WireWriter out(bits.data());
    WriteCoveredFields(frame, out);
    out.CrcSequence();
    out.Plain(Recessive, CrcDelimiterBits);
    out.Plain(Dominant, AckSlotBits);  // overwritten by the acknowledging receivers
    out.Plain(Recessive, AckDelimiterBits + EndOfFrameBits + IntermissionBits);
    return out.Count();
}

}  // namespace frame_bits
}  // namespace sim
