// A 32-bit PE image file as the loader reads it: headers, sections, base
// relocations, imports, exports and the COFF symbol table. Parsing only checks and
// decodes; mapping and binding are the loader's (target_cpu.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtss {

struct PeSection {
    std::string name;
    uint32_t rva = 0;
    uint32_t virtualSize = 0;
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0;
    bool read = false;
    bool write = false;
    bool execute = false;
};

struct PeImport {
    std::string name;      // empty for an import by ordinal
    uint16_t ordinal = 0;  // set when name is empty
    uint32_t slotRva = 0;  // its address-table slot, written with the bound address
};

struct PeImportModule {
    std::string module;
    std::vector<PeImport> imports;
};

struct PeExport {
    std::string name;
    uint32_t rva = 0;
    bool forwarded = false;  // the RVA points into the export directory: a forwarder string
};

struct PeImage {
    std::string fileName;  // the file's name, without directories
    std::vector<uint8_t> file;
    bool isLibrary = false;  // a DLL-style image
    uint32_t preferredBase = 0;
    uint32_t imageSize = 0;    // SizeOfImage
    uint32_t headersSize = 0;  // SizeOfHeaders
    uint32_t entryRva = 0;     // 0: none
    std::vector<PeSection> sections;
    std::vector<uint32_t> relocations;  // RVAs of the 32-bit words to move with the base
    bool hasRelocations = false;        // a relocation directory is present
    std::vector<PeImportModule> imports;
    std::string exportName;  // the module name the export directory gives
    std::vector<PeExport> exports;

    // The RVA of a symbol of the COFF symbol table (kept by an unstripped image).
    std::optional<uint32_t> SymbolRva(const std::string& name) const;
};

// Reads and checks an image; on failure returns nothing and sets error.
std::optional<PeImage> ParsePeImage(std::vector<uint8_t> file, const std::string& fileName,
                                    std::string& error);
std::optional<PeImage> ReadPeImage(const std::string& path, std::string& error);

// The argument bytes of a stdcall-decorated name ("_CAN_Init@8", "Sleep@4"); none
// for a name without a decoration.
std::optional<uint32_t> DecoratedArgumentBytes(const std::string& name);

}  // namespace rtss
