#include "tools/rtss/pe_image.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace rtss {
namespace {

constexpr uint16_t MachineI386 = 0x014C;
constexpr uint16_t OptionalMagicPe32 = 0x010B;
constexpr uint16_t CharacteristicDll = 0x2000;
constexpr uint32_t DirectoryExport = 0;
constexpr uint32_t DirectoryImport = 1;
constexpr uint32_t DirectoryBaseReloc = 5;
constexpr uint32_t SectionExecute = 0x20000000;
constexpr uint32_t SectionRead = 0x40000000;
constexpr uint32_t SectionWrite = 0x80000000;
constexpr uint16_t RelocAbsolute = 0;
constexpr uint16_t RelocHighLow = 3;
constexpr uint32_t OrdinalFlag = 0x80000000;
constexpr uint32_t SymbolSize = 18;
constexpr uint32_t MaxImageSize = 0x1000'0000;  // 256 MiB: far above any image of ours
constexpr size_t MaxNameLength = 4096;

// Bounds-checked little-endian reads of the file.
class Reader {
  public:
    explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    bool Has(uint64_t offset, uint64_t length) const { return offset + length <= bytes_.size(); }
    uint16_t U16(uint64_t offset) const {
        return static_cast<uint16_t>(Byte(offset) | Byte(offset + 1) << 8);
    }
    uint32_t U32(uint64_t offset) const {
        return static_cast<uint32_t>(U16(offset)) | static_cast<uint32_t>(U16(offset + 2)) << 16;
    }

  private:
    uint32_t Byte(uint64_t offset) const { return offset < bytes_.size() ? bytes_[offset] : 0; }
    const std::vector<uint8_t>& bytes_;
};

struct Directory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

class Parser {
  public:
    Parser(PeImage& image, std::string& error) : image_(image), read_(image.file), error_(error) {}

    bool Run() { return Headers() && Sections() && Relocations() && Imports() && Exports(); }

  private:
    bool Fail(const std::string& what) {
        error_ = image_.fileName + ": " + what;
        return false;
    }

    // The file offset of `length` bytes at an RVA, inside the headers or one section's
    // raw data; bytes beyond the raw data of a section read as zero in memory, so
    // tables are never looked for there.
    std::optional<uint32_t> FileOffset(uint32_t rva, uint32_t length) const {
        if (static_cast<uint64_t>(rva) + length <= image_.headersSize && read_.Has(rva, length)) {
            return rva;
        }
        for (const PeSection& s : image_.sections) {
            const uint32_t raw = std::min(s.rawSize, s.virtualSize == 0 ? s.rawSize : s.virtualSize);
            if (rva >= s.rva && static_cast<uint64_t>(rva) + length <= static_cast<uint64_t>(s.rva) + raw) {
                const uint64_t offset = static_cast<uint64_t>(s.rawOffset) + (rva - s.rva);
                if (read_.Has(offset, length)) {
                    return static_cast<uint32_t>(offset);
                }
            }
        }
        return std::nullopt;
    }

    bool String(uint32_t rva, std::string& out) const {
        out.clear();
        for (uint32_t n = 0; n < MaxNameLength; ++n) {
            const std::optional<uint32_t> at = FileOffset(rva + n, 1);
            if (!at) {
                return false;
            }
            const char c = static_cast<char>(image_.file[*at]);
            if (c == '\0') {
                return true;
            }
            out += c;
        }
        return false;
    }

    bool Headers() {
        if (!read_.Has(0, 64) || read_.U16(0) != 0x5A4D) {
            return Fail("not a PE image (no MZ header)");
        }
        pe_ = read_.U32(0x3C);
        if (!read_.Has(pe_, 24) || read_.U32(pe_) != 0x00004550) {
            return Fail("not a PE image (no PE signature)");
        }
        if (read_.U16(pe_ + 4) != MachineI386) {
            return Fail("not an i386 image");
        }
        sectionCount_ = read_.U16(pe_ + 6);
        const uint16_t optionalSize = read_.U16(pe_ + 20);
        image_.isLibrary = (read_.U16(pe_ + 22) & CharacteristicDll) != 0;
        const uint64_t opt = pe_ + 24;
        if (optionalSize < 96 || !read_.Has(opt, optionalSize) || read_.U16(opt) != OptionalMagicPe32) {
            return Fail("not a 32-bit PE image (optional header)");
        }
        image_.entryRva = read_.U32(opt + 16);
        image_.preferredBase = read_.U32(opt + 28);
        const uint32_t sectionAlignment = read_.U32(opt + 32);
        image_.imageSize = read_.U32(opt + 56);
        image_.headersSize = read_.U32(opt + 60);
        const uint32_t directoryCount = read_.U32(opt + 92);
        if (sectionAlignment != 0x1000) {
            return Fail("section alignment " + std::to_string(sectionAlignment) + " is not the page size");
        }
        if (image_.preferredBase % 0x10000 != 0) {
            return Fail("image base is not 64 KiB aligned");
        }
        if (image_.imageSize == 0 || image_.imageSize > MaxImageSize) {
            return Fail("image size out of range");
        }
        if (image_.headersSize > image_.imageSize) {
            return Fail("headers larger than the image");
        }
        if (image_.entryRva >= image_.imageSize) {
            return Fail("entry point outside the image");
        }
        for (uint32_t d = 0; d < std::min<uint32_t>(directoryCount, 16); ++d) {
            if (96 + 8 * (d + 1) > optionalSize) {
                break;
            }
            directories_[d] = Directory{read_.U32(opt + 96 + 8 * d), read_.U32(opt + 100 + 8 * d)};
        }
        sectionTable_ = opt + optionalSize;
        return true;
    }

    bool Sections() {
        if (!read_.Has(sectionTable_, static_cast<uint64_t>(sectionCount_) * 40)) {
            return Fail("section table beyond the end of the file");
        }
        for (uint32_t n = 0; n < sectionCount_; ++n) {
            const uint64_t at = sectionTable_ + 40 * n;
            PeSection s;
            for (uint32_t i = 0; i < 8 && image_.file[at + i] != 0; ++i) {
                s.name += static_cast<char>(image_.file[at + i]);
            }
            s.virtualSize = read_.U32(at + 8);
            s.rva = read_.U32(at + 12);
            s.rawSize = read_.U32(at + 16);
            s.rawOffset = read_.U32(at + 20);
            const uint32_t flags = read_.U32(at + 36);
            s.read = (flags & SectionRead) != 0;
            s.write = (flags & SectionWrite) != 0;
            s.execute = (flags & SectionExecute) != 0;
            const uint64_t span = std::max(s.virtualSize, s.rawSize);
            if (s.rva % 0x1000 != 0 || s.rva < image_.headersSize || s.rva + span > image_.imageSize) {
                return Fail("section " + s.name + " lies outside the image");
            }
            if (s.rawSize != 0 && !read_.Has(s.rawOffset, s.rawSize)) {
                return Fail("section " + s.name + " runs beyond the end of the file");
            }
            if (!image_.sections.empty() &&
                s.rva < image_.sections.back().rva +
                            std::max(image_.sections.back().virtualSize, image_.sections.back().rawSize)) {
                return Fail("section " + s.name + " overlaps the one before");
            }
            image_.sections.push_back(s);
        }
        return true;
    }

    bool Relocations() {
        const Directory dir = directories_[DirectoryBaseReloc];
        if (dir.rva == 0 || dir.size == 0) {
            return true;
        }
        image_.hasRelocations = true;
        uint32_t done = 0;
        while (done + 8 <= dir.size) {
            const std::optional<uint32_t> block = FileOffset(dir.rva + done, 8);
            if (!block) {
                return Fail("base relocations beyond the file");
            }
            const uint32_t page = read_.U32(*block);
            const uint32_t blockSize = read_.U32(*block + 4);
            if (blockSize < 8 || blockSize % 2 != 0 || done + blockSize > dir.size) {
                return Fail("bad base relocation block");
            }
            const std::optional<uint32_t> entries = FileOffset(dir.rva + done + 8, blockSize - 8);
            if (!entries) {
                return Fail("base relocations beyond the file");
            }
            for (uint32_t e = 0; e < (blockSize - 8) / 2; ++e) {
                const uint16_t entry = read_.U16(*entries + 2 * e);
                const uint16_t type = entry >> 12;
                const uint32_t rva = page + (entry & 0x0FFF);
                if (type == RelocAbsolute) {
                    continue;
                }
                if (type != RelocHighLow) {
                    return Fail("base relocation of type " + std::to_string(type) + " is not handled");
                }
                if (static_cast<uint64_t>(rva) + 4 > image_.imageSize) {
                    return Fail("base relocation outside the image");
                }
                image_.relocations.push_back(rva);
            }
            done += blockSize;
        }
        return true;
    }

    bool Imports() {
        const Directory dir = directories_[DirectoryImport];
        if (dir.rva == 0) {
            return true;
        }
        for (uint32_t n = 0;; ++n) {
            const std::optional<uint32_t> desc = FileOffset(dir.rva + 20 * n, 20);
            if (!desc) {
                return Fail("import directory beyond the file");
            }
            const uint32_t lookup = read_.U32(*desc);
            const uint32_t nameRva = read_.U32(*desc + 12);
            const uint32_t slots = read_.U32(*desc + 16);
            if (lookup == 0 && nameRva == 0 && slots == 0) {
                return true;
            }
            PeImportModule module;
            if (!String(nameRva, module.module)) {
                return Fail("unreadable import module name");
            }
            const uint32_t table = lookup != 0 ? lookup : slots;
            for (uint32_t i = 0;; ++i) {
                const std::optional<uint32_t> entryAt = FileOffset(table + 4 * i, 4);
                if (!entryAt) {
                    return Fail("import table of " + module.module + " beyond the file");
                }
                const uint32_t entry = read_.U32(*entryAt);
                if (entry == 0) {
                    break;
                }
                PeImport import;
                import.slotRva = slots + 4 * i;
                if (static_cast<uint64_t>(import.slotRva) + 4 > image_.imageSize) {
                    return Fail("import address table of " + module.module + " outside the image");
                }
                if ((entry & OrdinalFlag) != 0) {
                    import.ordinal = static_cast<uint16_t>(entry & 0xFFFF);
                } else if (!String(entry + 2, import.name) || import.name.empty()) {
                    return Fail("unreadable import name from " + module.module);
                }
                module.imports.push_back(import);
            }
            image_.imports.push_back(std::move(module));
        }
    }

    bool Exports() {
        const Directory dir = directories_[DirectoryExport];
        if (dir.rva == 0) {
            return true;
        }
        const std::optional<uint32_t> at = FileOffset(dir.rva, 40);
        if (!at) {
            return Fail("export directory beyond the file");
        }
        if (!String(read_.U32(*at + 12), image_.exportName)) {
            return Fail("unreadable export module name");
        }
        const uint32_t functionCount = read_.U32(*at + 20);
        const uint32_t nameCount = read_.U32(*at + 24);
        const uint32_t functions = read_.U32(*at + 28);
        const uint32_t names = read_.U32(*at + 32);
        const uint32_t ordinals = read_.U32(*at + 36);
        for (uint32_t n = 0; n < nameCount; ++n) {
            const std::optional<uint32_t> nameAt = FileOffset(names + 4 * n, 4);
            const std::optional<uint32_t> ordinalAt = FileOffset(ordinals + 2 * n, 2);
            if (!nameAt || !ordinalAt) {
                return Fail("export name table beyond the file");
            }
            PeExport e;
            if (!String(read_.U32(*nameAt), e.name)) {
                return Fail("unreadable export name");
            }
            const uint16_t index = read_.U16(*ordinalAt);
            const std::optional<uint32_t> functionAt = FileOffset(functions + 4 * index, 4);
            if (index >= functionCount || !functionAt) {
                return Fail("export " + e.name + " has no address");
            }
            e.rva = read_.U32(*functionAt);
            e.forwarded = e.rva >= dir.rva && e.rva < dir.rva + dir.size;
            if (!e.forwarded && e.rva >= image_.imageSize) {
                return Fail("export " + e.name + " lies outside the image");
            }
            image_.exports.push_back(e);
        }
        return true;
    }

    PeImage& image_;
    Reader read_;
    std::string& error_;
    uint32_t pe_ = 0;
    uint32_t sectionCount_ = 0;
    uint64_t sectionTable_ = 0;
    Directory directories_[16] = {};
};

}  // namespace

std::optional<uint32_t> PeImage::SymbolRva(const std::string& name) const {
    const Reader read(file);
    const uint32_t pe = read.U32(0x3C);
    const uint32_t table = read.U32(pe + 12);
    const uint32_t count = read.U32(pe + 16);
    const uint64_t strings = static_cast<uint64_t>(table) + static_cast<uint64_t>(count) * SymbolSize;
    if (table == 0 || !read.Has(table, static_cast<uint64_t>(count) * SymbolSize)) {
        return std::nullopt;
    }
    for (uint32_t n = 0; n < count; ++n) {
        const uint64_t at = table + static_cast<uint64_t>(n) * SymbolSize;
        std::string symbol;
        if (read.U32(at) == 0) {
            const uint64_t offset = strings + read.U32(at + 4);
            for (uint64_t i = offset; read.Has(i, 1) && file[i] != 0 && i - offset < MaxNameLength; ++i) {
                symbol += static_cast<char>(file[i]);
            }
        } else {
            for (uint32_t i = 0; i < 8 && file[at + i] != 0; ++i) {
                symbol += static_cast<char>(file[at + i]);
            }
        }
        const auto section = static_cast<int16_t>(read.U16(at + 12));
        if (symbol == name && section >= 1 && static_cast<size_t>(section) <= sections.size()) {
            return sections[static_cast<size_t>(section) - 1].rva + read.U32(at + 8);
        }
        n += file[at + 17];  // auxiliary records
    }
    return std::nullopt;
}

std::optional<PeImage> ParsePeImage(std::vector<uint8_t> file, const std::string& fileName,
                                    std::string& error) {
    PeImage image;
    image.fileName = fileName;
    image.file = std::move(file);
    Parser parser(image, error);
    if (!parser.Run()) {
        return std::nullopt;
    }
    return image;
}

std::optional<PeImage> ReadPeImage(const std::string& path, std::string& error) {
    // An image is a file of bounded size: a device such as /dev/zero would be read
    // until memory ran out.
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            error = path + " is not a regular file";
            return std::nullopt;
        }
        if (static_cast<uint64_t>(info.st_size) > MaxImageSize) {
            error = path + " is larger than any image (" + std::to_string(MaxImageSize >> 20) + " MiB)";
            return std::nullopt;
        }
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t slash = path.rfind('/');
    return ParsePeImage(std::move(bytes), slash == std::string::npos ? path : path.substr(slash + 1), error);
}

std::optional<uint32_t> DecoratedArgumentBytes(const std::string& name) {
    const size_t at = name.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == name.size() || name.size() - at > 4) {
        return std::nullopt;
    }
    uint32_t bytes = 0;
    for (size_t i = at + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return std::nullopt;
        }
        bytes = bytes * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    return bytes;
}

}  // namespace rtss
