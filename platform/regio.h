// Register accessors: the only way the driver touches a board. A window base is
// what activation stored for the window; offsets are those of board_regs.h.
// On the real target these are volatile loads and stores through the mapped
// window; on the host the simulator routes each access to the device that owns
// the window, and counts it.
#pragma once

#include <cstdint>

#if defined(VORNCAN_TARGET_RTSS)

inline uint8_t ReadReg8(uint8_t* base, uint32_t offset) {
    return *reinterpret_cast<volatile uint8_t*>(base + offset);
}
inline void WriteReg8(uint8_t* base, uint32_t offset, uint8_t value) {
    *reinterpret_cast<volatile uint8_t*>(base + offset) = value;
}
inline uint32_t ReadReg32(uint8_t* base, uint32_t offset) {
    return *reinterpret_cast<volatile uint32_t*>(base + offset);
}
inline void WriteReg32(uint8_t* base, uint32_t offset, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(base + offset) = value;
}
inline void WriteRegBlock(uint8_t* base, uint32_t offset, const uint8_t* source, uint32_t count) {
    volatile uint8_t* target = base + offset;
    for (uint32_t n = 0; n < count; ++n) {
        target[n] = source[n];
    }
}

#else

extern "C" {
uint8_t ReadReg8(uint8_t* base, uint32_t offset);
void WriteReg8(uint8_t* base, uint32_t offset, uint8_t value);
uint32_t ReadReg32(uint8_t* base, uint32_t offset);
void WriteReg32(uint8_t* base, uint32_t offset, uint32_t value);
// A block copy into the transmit buffer: `count` byte writes in rising order.
void WriteRegBlock(uint8_t* base, uint32_t offset, const uint8_t* source, uint32_t count);
}

#endif
