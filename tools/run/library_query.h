// A host-only export of the library image, beside the driver's 29: what its board
// table records of a port, so that the runner reports ring fill and drops during and
// after a run without knowing how the table is laid out.
#pragma once

#include <cstdint>

namespace vornsim {

struct LibraryPortState {
    uint32_t boards = 0;    // boards the table records
    uint32_t ports = 0;     // ports of the board asked for (0: no such board)
    bool recorded = false;  // the port asked for is one of them
    uint32_t ringFill = 0;  // frames waiting in its ring
    uint32_t ringDropped = 0;
    uint32_t ringCleared = 0;
};

}  // namespace vornsim

inline constexpr char LibraryPortQuery[] = "VornSimPortState";

// Fills `state` for port `port` (1-based; 0 asks only for the counts) of `board`.
extern "C" void VornSimPortState(uint32_t board, uint32_t port, vornsim::LibraryPortState* state);
using LibraryPortQueryFn = void (*)(uint32_t board, uint32_t port, vornsim::LibraryPortState* state);
