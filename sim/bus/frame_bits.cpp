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

// The fast path for counting, run once for every new frame on the segment: the
// unstuffed bits gathered right-aligned in one 128-bit word, the CRC and the stuffing
// applied a byte at a time through tables. The tests hold it to the bit-serial
// reference.
__extension__ using Bits128 = unsigned __int128;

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

// The stuffing as a machine: a state is the level of the current run and its length
// so far (0 to 4; a run never stays at 5, the stuff bit ends it).
constexpr uint32_t StuffStates = 2 * StuffRun;
constexpr uint8_t StuffStart = Recessive * StuffRun;  // the idle bus
constexpr uint8_t StuffStateMask = 0x0F;              // low nibble of an entry: the next state
constexpr uint32_t StuffCountShift = 4;               // high nibble: stuff bits inserted

struct StuffStep {
    uint8_t state;
    uint8_t stuffed;
};

constexpr StuffStep StuffBit(uint8_t state, uint32_t bit) {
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
static_assert(StuffStates - 1 <= StuffStateMask, "a state fits the low nibble of an entry");

// The fields from start of frame to the end of the data field (what the CRC covers),
// right-aligned, first bit highest; `size` is their bit count.
Bits128 CoveredBits(const CanFrame& frame, uint32_t& size) {
    const uint64_t rtr = frame.rtr ? Recessive : Dominant;
    uint64_t head = 0;  // start of frame (dominant) through the DLC
    if (frame.extended) {
        const uint64_t id = frame.id & ExtendedIdMask;
        // SOF, base identifier, SRR, IDE, extension, RTR, r1, r0, DLC.
        head = ((id >> ExtensionIdBits) << 27) | (uint64_t{Recessive} << 26) | (uint64_t{Recessive} << 25) |
               ((id & ExtensionIdMask) << 7) | (rtr << 6) | (frame.dlc & 0x0FU);
        size = 1 + StandardIdBits + 2 + ExtensionIdBits + 3 + DlcBits;
    } else {
        // SOF, identifier, RTR, IDE, r0, DLC.
        head = (uint64_t{frame.id & StandardIdMask} << 7) | (rtr << 6) | (frame.dlc & 0x0FU);
        size = 1 + StandardIdBits + 3 + DlcBits;
    }
    Bits128 bits = head;
    const uint32_t bytes = frame.DataBytes();
    for (uint32_t i = 0; i < bytes; ++i) {
        bits = (bits << BitsPerByte) | frame.data[i];
    }
    size += bytes * BitsPerByte;
    return bits;
}

constexpr uint32_t Bits128Width = 128;
constexpr uint32_t TopByteShift = Bits128Width - BitsPerByte;
constexpr uint32_t TopBitShift = Bits128Width - 1;

// The CRC of `size` bits held left-aligned (first bit highest).
uint16_t Crc(Bits128 bits, uint32_t size) {
    uint16_t crc = 0;
    uint32_t left = size;
    for (; left >= BitsPerByte; left -= BitsPerByte) {
        const auto byte = static_cast<uint32_t>(bits >> TopByteShift);
        const uint32_t index = ((crc >> (Crc15Bits - BitsPerByte)) ^ byte) & 0xFFU;
        crc = static_cast<uint16_t>(((crc << BitsPerByte) & Crc15Mask) ^ CrcTable[index]);
        bits <<= BitsPerByte;
    }
    for (; left > 0; --left) {
        crc = Crc15Step(crc, static_cast<uint32_t>(bits >> TopBitShift));
        bits <<= 1;
    }
    return crc;
}

// The stuff bits a transmitter inserts into `size` bits held left-aligned.
uint32_t StuffBits(Bits128 bits, uint32_t size) {
    uint8_t state = StuffStart;
    uint32_t stuffed = 0;
    uint32_t left = size;
    for (; left >= BitsPerByte; left -= BitsPerByte) {
        const uint8_t entry = StuffTable[state][static_cast<uint32_t>(bits >> TopByteShift)];
        state = entry & StuffStateMask;
        stuffed += entry >> StuffCountShift;
        bits <<= BitsPerByte;
    }
    for (; left > 0; --left) {
        const StuffStep step = StuffBit(state, static_cast<uint32_t>(bits >> TopBitShift));
        state = step.state;
        stuffed += step.stuffed;
        bits <<= 1;
    }
    return stuffed;
}

}  // namespace

uint32_t StuffedBitsThroughCrc(const CanFrame& frame) {
    uint32_t size = 0;
    const Bits128 covered = CoveredBits(frame, size);
    const Bits128 aligned = covered << (Bits128Width - size);
    const uint16_t crc = Crc(aligned, size);
    // The CRC sequence follows the covered bits; the whole still fits the word.
    const Bits128 withCrc = aligned | (Bits128{crc} << (Bits128Width - size - Crc15Bits));
    return size + Crc15Bits + StuffBits(withCrc, size + Crc15Bits);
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
