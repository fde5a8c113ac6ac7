// Register accesses as readable lines: "b0.p1 w8 0x1f=0x80" is a byte write of 0x80 to
// offset 0x1f of board 0's port 1 window, "b0.p1 r8 0x1f" a byte read there (the value
// read is left out, so expected sequences do not depend on what the chip answers).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sim/chips/vorn_board.h"
#include "sim/machine/machine.h"

namespace vorntest {

class AccessTrace {
  public:
    // Names the windows of a board: "b<n>.bridge" and "b<n>.p<port>".
    void Name(int boardNo, sim::Board& board) {
        const std::string prefix = "b" + std::to_string(boardNo) + ".";
        names_[&board.BridgeDevice()] = prefix + "bridge";
        for (int port = 1; port <= board.Ports(); ++port) {
            names_[&board.PortDevice(port)] = prefix + "p" + std::to_string(port);
        }
    }

    std::string Line(const sim::Access& access) const {
        const auto it = names_.find(access.device);
        const std::string window = it == names_.end() ? "?" : it->second;
        return access.write ? Write(window, access.width, access.offset, access.value)
                            : Read(window, access.width, access.offset);
    }

    std::vector<std::string> Lines(const std::vector<sim::Access>& log) const {
        std::vector<std::string> lines;
        lines.reserve(log.size());
        for (const sim::Access& access : log) {
            lines.push_back(Line(access));
        }
        return lines;
    }

    // Expected lines.
    static std::string Write(const std::string& window, uint8_t width, uint32_t offset, uint32_t value) {
        char text[64];
        std::snprintf(text, sizeof text, " w%u 0x%x=0x%02x", static_cast<unsigned>(width * 8), offset, value);
        return window + text;
    }
    static std::string Read(const std::string& window, uint8_t width, uint32_t offset) {
        char text[64];
        std::snprintf(text, sizeof text, " r%u 0x%x", static_cast<unsigned>(width * 8), offset);
        return window + text;
    }
    static std::string W8(const std::string& window, uint32_t offset, uint32_t value) {
        return Write(window, 1, offset, value);
    }
    static std::string R8(const std::string& window, uint32_t offset) { return Read(window, 1, offset); }
    static std::string W32(const std::string& window, uint32_t offset, uint32_t value) {
        return Write(window, 4, offset, value);
    }
    static std::string R32(const std::string& window, uint32_t offset) { return Read(window, 4, offset); }

  private:
    std::map<const sim::Device*, std::string> names_;
};

}  // namespace vorntest
