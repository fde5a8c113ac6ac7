#include "tools/rtss/image_loader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "tools/rtss/target_layout.h"
#include "tools/units/units.h"

namespace rtss {
namespace {

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A slot of the import address table and the address bound into it.
struct Binding {
    uint32_t slotRva;
    uint32_t address;
};

// Binds every import by name: platform operations to their gates, other modules' names
// to the export gates of the images loaded before (shared with earlier images where one
// already binds the same export). Fails naming the first import nothing provides.
bool BindImports(const PeImage& pe, const LoaderView& view, std::vector<Binding>& slots,
                 std::vector<ExportGate>& newGates, std::string& why) {
    for (const PeImportModule& module : pe.imports) {
        const bool platform = SameName(module.module, view.platformModule);
        const LoadedImage* library = nullptr;
        if (!platform) {
            for (const auto& image : view.images) {
                if (SameName(image->module, module.module)) {
                    library = image.get();
                }
            }
            if (library == nullptr) {
                why = "it imports from " + module.module + ", which is not loaded";
                return false;
            }
        }
        for (const PeImport& import : module.imports) {
            if (import.name.empty()) {
                why = "it imports ordinal " + std::to_string(import.ordinal) + " from " + module.module +
                      "; imports are bound by name only";
                return false;
            }
            if (platform) {
                const std::optional<uint32_t> gate = view.platformGate(import.name);
                if (!gate) {
                    why = "it imports " + import.name + " from " + module.module +
                          ", which has no operation of that name";
                    return false;
                }
                slots.push_back(Binding{import.slotRva, *gate});
                continue;
            }
            const uint32_t target = library->Export(import.name);
            if (target == 0) {
                why = "it imports " + import.name + " from " + module.module + ", which does not export it";
                return false;
            }
            auto same = [&](const ExportGate& g) { return g.target == target && g.name == import.name; };
            auto known = std::find_if(view.gates.begin(), view.gates.end(), same);
            size_t index = static_cast<size_t>(known - view.gates.begin());
            if (known == view.gates.end()) {
                auto fresh = std::find_if(newGates.begin(), newGates.end(), same);
                index = view.gates.size() + static_cast<size_t>(fresh - newGates.begin());
                if (fresh == newGates.end()) {
                    newGates.push_back(ExportGate{target, import.name, DecoratedArgumentBytes(import.name)});
                }
            }
            if (index >= MaxExportGates) {
                why = "too many bound exports";
                return false;
            }
            slots.push_back(Binding{import.slotRva, ExportGates + GateStride * static_cast<uint32_t>(index)});
        }
    }
    return true;
}

// The base the image takes: the one asked for, else its preferred base, else the first
// free range above MovedImages; none with the reason.
std::optional<uint32_t> ChooseBase(const PeImage& pe, uint32_t size, const LoaderView& view,
                                   std::optional<uint32_t> base, std::string& why) {
    uint32_t at = base.value_or(pe.preferredBase);
    if (at % ImageAlignment != 0 || static_cast<uint64_t>(at) + size > ImageAreaEnd || at < PageSize ||
        view.taken(at, size)) {
        if (base) {
            why = "the range at " + vornsim::HexText(at) + " is not free for it";
            return std::nullopt;
        }
        at = 0;
        for (uint64_t next = MovedImages; next + size <= ImageAreaEnd; next += ImageAlignment) {
            if (!view.taken(next, size)) {
                at = static_cast<uint32_t>(next);
                break;
            }
        }
        if (at == 0) {
            why = "no free range of " + std::to_string(size) + " bytes";
            return std::nullopt;
        }
    }
    if (at != pe.preferredBase && !pe.hasRelocations) {
        why = "it has no base relocations, so it cannot move from its base " +
              vornsim::HexText(pe.preferredBase);
        return std::nullopt;
    }
    return at;
}

uint32_t Word(const std::vector<uint8_t>& memory, uint32_t at) {
    uint32_t value = 0;
    std::memcpy(&value, memory.data() + at, sizeof value);
    return value;
}

void SetWord(std::vector<uint8_t>& memory, uint32_t at, uint32_t value) {
    std::memcpy(memory.data() + at, &value, sizeof value);
}

}  // namespace

uint32_t LoadedImage::Export(const std::string& name) const {
    for (const PeExport& e : pe.exports) {
        if (e.name == name && !e.forwarded) {
            return base + e.rva;
        }
    }
    return 0;
}

std::optional<uint32_t> LoadedImage::Symbol(const std::string& name) const {
    const std::optional<uint32_t> rva = pe.SymbolRva(name);
    return rva ? std::optional<uint32_t>(base + *rva) : std::nullopt;
}

std::optional<ImagePlan> PlanImage(const PeImage& pe, const LoaderView& view, std::optional<uint32_t> base,
                                   std::string& why) {
    for (const auto& image : view.images) {
        if (SameName(image->module, pe.fileName)) {
            why = "a module of that name is loaded already";
            return std::nullopt;
        }
    }
    ImagePlan plan;
    std::vector<Binding> slots;
    if (!BindImports(pe, view, slots, plan.newGates, why)) {
        return std::nullopt;
    }
    const uint32_t size = RoundUp(pe.imageSize, PageSize);
    const std::optional<uint32_t> at = ChooseBase(pe, size, view, base, why);
    if (!at) {
        return std::nullopt;
    }
    plan.base = *at;

    // The parser checked that headers, sections, relocations and slots lie inside the
    // image and the file; the checks here keep the copy in bounds whatever it let by.
    plan.memory.assign(size, 0);
    auto copy = [&](uint32_t rva, size_t from, uint64_t count) {
        if (rva < size && from <= pe.file.size()) {
            count = std::min<uint64_t>({count, size - rva, pe.file.size() - from});
            std::memcpy(plan.memory.data() + rva, pe.file.data() + from, count);
        }
    };
    copy(0, 0, pe.headersSize);
    for (const PeSection& s : pe.sections) {
        copy(s.rva, s.rawOffset, s.virtualSize != 0 ? std::min(s.rawSize, s.virtualSize) : s.rawSize);
    }
    const uint32_t delta = plan.base - pe.preferredBase;
    for (const uint32_t rva : pe.relocations) {
        if (static_cast<uint64_t>(rva) + 4 > size) {
            why = "a base relocation at " + vornsim::HexText(rva) + " lies outside the image";
            return std::nullopt;
        }
        SetWord(plan.memory, rva, Word(plan.memory, rva) + delta);
    }
    for (const Binding& slot : slots) {
        if (static_cast<uint64_t>(slot.slotRva) + 4 > size) {
            why = "an import slot at " + vornsim::HexText(slot.slotRva) + " lies outside the image";
            return std::nullopt;
        }
        SetWord(plan.memory, slot.slotRva, slot.address);
    }
    for (const PeSection& s : pe.sections) {
        const uint32_t span = RoundUp(std::max(s.virtualSize, s.rawSize), PageSize);
        if (span != 0) {
            plan.protections.push_back(ImagePlan::Pages{s.rva, span, s.write, s.execute});
        }
    }
    return plan;
}

}  // namespace rtss
