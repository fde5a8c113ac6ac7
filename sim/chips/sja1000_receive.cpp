// The controller's receive path: the frame taken from the bus, the acceptance
// filter, the receive FIFO in the internal RAM and its release.
#include "sim/chips/sja1000.h"

#include <algorithm>

#include "sim/chips/sja1000_layout.h"

namespace sim {

using namespace vorncan::reg;
using namespace sja;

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
    if (!Silent()) {
        ApplyChange(fault_.Received());  // a listen-only node's counters stay put
    }
    const bool stored = Accepts(frame) && Store(frame);
    ReportOutput();
    return stored;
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
    return DecodeFrameImage([this, at](uint32_t i) { return ram_[(at + i) & RxRamMask]; });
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

}  // namespace sim
