// The emulated processor's address space. Images go where their headers ask (or, when
// moved, into the free space above MovedImages); stacks, register windows and the
// gates have areas of their own, so none of them can ever overlap.
#pragma once

#include <cstdint>

namespace rtss {

inline constexpr uint32_t PageSize = 0x1000;
inline constexpr uint32_t StackArea = 0x0800'0000;  // thread stacks, each with a guard gap below
inline constexpr uint32_t StackSize = 0x10'0000;
inline constexpr uint32_t StackSpacing = 0x20'0000;
inline constexpr uint32_t MaxStacks = 32;
inline constexpr uint32_t MovedImages = 0x1000'0000;
inline constexpr uint32_t ImageAreaEnd = 0xC000'0000;
inline constexpr uint32_t ImageAlignment = 0x1'0000;
inline constexpr uint32_t WindowArea = 0xC000'0000;  // register windows, 64 KiB guard gaps between
inline constexpr uint32_t WindowAreaEnd = 0xF000'0000;
inline constexpr uint32_t WindowGap = 0x1'0000;
// Addresses the bound imports and the runner's own calls go through. Executing one
// stops the processor (a code hook covers only this area), so the runner sees every
// call that crosses an image boundary. The bytes there are int3, never executed.
inline constexpr uint32_t GateArea = 0xFFF0'0000;
inline constexpr uint32_t GateAreaSize = 0x1'0000;
inline constexpr uint32_t GateStride = 16;
inline constexpr uint32_t PlatformGates = GateArea;
inline constexpr uint32_t ExportGates = GateArea + 0x1000;
inline constexpr uint32_t MaxExportGates = (0xF000 - 0x1000) / GateStride;
inline constexpr uint32_t ReturnGate = GateArea + 0xF000;  // where every gated call returns to
inline constexpr uint32_t NeverReached = GateArea + 0xFFF0;

constexpr uint32_t RoundUp(uint64_t value, uint32_t unit) {
    return static_cast<uint32_t>((value + unit - 1) / unit * unit);
}

}  // namespace rtss
