// A classic CAN frame's bit coding, for the segment and the wire model alike: the
// fields and their widths, the CRC (15 bits, polynomial x^15 + x^14 + x^10 + x^8 +
// x^7 + x^4 + x^3 + 1, over start of frame to the end of the data field), the stuffing
// (a complementary bit after five equal ones, start of frame through the CRC sequence),
// the bit-serial wire writer and the counting fast path with its memo.
#pragma once

#include <array>
#include <cstdint>

#include "sim/bus/can_frame.h"

namespace sim::frame_bits {

// Levels on the wire.
inline constexpr uint8_t Dominant = 0;
inline constexpr uint8_t Recessive = 1;

// Identifier widths and masks.
inline constexpr uint32_t StandardIdBits = 11;
inline constexpr uint32_t ExtensionIdBits = 18;  // the low 18 bits of a 29-bit identifier
inline constexpr uint32_t StandardIdMask = (1U << StandardIdBits) - 1;
inline constexpr uint32_t ExtendedIdMask = (1U << (StandardIdBits + ExtensionIdBits)) - 1;
inline constexpr uint32_t ExtensionIdMask = (1U << ExtensionIdBits) - 1;

// Field widths.
inline constexpr uint32_t DlcBits = 4;
inline constexpr uint32_t BitsPerByte = 8;
inline constexpr uint32_t MaxDataBytes = 8;
inline constexpr uint32_t StuffRun = 5;  // equal bits after which a complementary bit is inserted

// The CRC.
inline constexpr uint32_t Crc15Bits = 15;
inline constexpr uint16_t Crc15Polynomial = 0x4599;
inline constexpr uint16_t Crc15Mask = (1U << Crc15Bits) - 1;

// Unstuffed bit numbers of the fields (start of frame = 0).
inline constexpr uint32_t IdFirst = 1;
inline constexpr uint32_t SrtrBit = 12;  // RTR of a standard frame, SRR of an extended one
inline constexpr uint32_t IdeBit = 13;
inline constexpr uint32_t StdDlcFirst = 15;
inline constexpr uint32_t ExtRtrBit = 32;
inline constexpr uint32_t ExtDlcFirst = 35;
// Start of frame through the longest data field.
inline constexpr uint32_t MaxCoveredBits = ExtDlcFirst + DlcBits + MaxDataBytes * BitsPerByte;

// The unstuffed tail of a frame, from the CRC delimiter on.
inline constexpr uint32_t CrcDelimiterBits = 1;
inline constexpr uint32_t AckSlotBits = 1;
inline constexpr uint32_t AckDelimiterBits = 1;
inline constexpr uint32_t EndOfFrameBits = 7;
inline constexpr uint32_t IntermissionBits = 3;
inline constexpr uint32_t AcknowledgedTailBits =
    CrcDelimiterBits + AckSlotBits + AckDelimiterBits + EndOfFrameBits + IntermissionBits;

// Error and overload frames: a flag (a passive error flag is recessive but as long),
// then the delimiter.
inline constexpr uint32_t ErrorFlagBits = 6;
inline constexpr uint32_t ErrorDelimiterBits = 8;
// An unacknowledged attempt: the transmitter sees the ACK slot recessive and starts
// its error flag with the next bit.
inline constexpr uint32_t ToAckSlotEndBits = CrcDelimiterBits + AckSlotBits;
inline constexpr uint32_t AckErrorTailBits =
    ToAckSlotEndBits + ErrorFlagBits + ErrorDelimiterBits + IntermissionBits;

// Start of frame to the end of intermission of the longest frame (29-bit identifier,
// 8 data bytes, worst-case stuffing).
inline constexpr uint32_t MaxFrameBits = 160;

// One step of the CRC register for one message bit.
constexpr uint16_t Crc15Step(uint16_t crc, uint32_t bit) {
    const bool feedback = ((bit ^ (crc >> (Crc15Bits - 1))) & 1U) != 0;
    crc = static_cast<uint16_t>((crc << 1) & Crc15Mask);
    return feedback ? static_cast<uint16_t>(crc ^ Crc15Polynomial) : crc;
}

// Bits from start of frame through the CRC sequence, stuff bits included.
uint32_t StuffedBitsThroughCrc(const CanFrame& frame);

// The frame as it goes on the wire when acknowledged, one bit per element (0 is
// dominant), start of frame to the end of intermission; returns the bit count. The
// bit-serial reference that the counting fast path is held to.
uint32_t WriteWire(const CanFrame& frame, std::array<uint8_t, MaxFrameBits>& bits);

// The bits of the frame a segment carried last: a frame repeated (nobody acknowledged
// it, an error ended it) has its stuffing and CRC worked out once.
struct Memo {
    CanFrame frame;
    uint32_t stuffedBits = 0;  // start of frame through the CRC sequence; 0: none kept

    uint32_t Of(const CanFrame& next) {
        if (stuffedBits == 0 || !(frame == next)) {
            frame = next;
            stuffedBits = StuffedBitsThroughCrc(next);
        }
        return stuffedBits;
    }
};

}  // namespace sim::frame_bits
