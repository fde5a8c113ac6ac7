// The loader's half of the real-target machine: where an image goes, what its memory
// holds once relocated, and what each import is bound to. It plans only; the processor
// (target_cpu.h) maps the plan and runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/rtss/pe_image.h"

namespace rtss {

// An image in the processor's memory.
struct LoadedImage {
    std::string module;  // the name imports name it by: its file name
    uint32_t base = 0;
    PeImage pe;

    uint32_t Export(const std::string& name) const;  // 0: none
    std::optional<uint32_t> Symbol(const std::string& name) const;
};

// An export another image's import is bound to: the import's slot holds the gate's
// address, and the processor runs `target` when a call reaches the gate.
struct ExportGate {
    uint32_t target = 0;
    std::string name;
    std::optional<uint32_t> argumentBytes;  // from the decorated name; none: not checked
};

// What the loader needs to know of the processor's state.
struct LoaderView {
    const char* platformModule;                               // the module the platform's names come from
    const std::vector<std::unique_ptr<LoadedImage>>& images;  // loaded so far
    const std::vector<ExportGate>& gates;                     // bound so far, numbered from ExportGates
    // The gate of the platform operation of that name; none: the platform has none.
    std::function<std::optional<uint32_t>(const std::string& name)> platformGate;
    // Whether any part of [begin, begin + size) is mapped already.
    std::function<bool(uint64_t begin, uint64_t size)> taken;
};

// An image ready to map: its bytes from `base` on, relocated and with every import
// slot bound, and the protection each section's pages take.
struct ImagePlan {
    uint32_t base = 0;
    std::vector<uint8_t> memory;  // SizeOfImage rounded up to whole pages
    struct Pages {
        uint32_t rva;
        uint32_t span;
        bool write;
        bool execute;
    };
    std::vector<Pages> protections;
    std::vector<ExportGate> newGates;  // to append to the bound gates
};

// Plans where and how `pe` loads: at its preferred base unless `base` says otherwise
// or that range is taken. Every import is resolved before anything is decided, so a
// refused image leaves nothing behind. Returns nothing with the reason when the
// image is refused (a name that is not there among those loaded, a base it cannot
// take).
std::optional<ImagePlan> PlanImage(const PeImage& pe, const LoaderView& view, std::optional<uint32_t> base,
                                   std::string& why);

}  // namespace rtss
