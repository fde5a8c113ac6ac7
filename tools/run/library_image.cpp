// Built into the host's library image only: the port query the runner uses for its
// summary and timeline. The target image has no such export.
#include "driver/board_table.h"
#include "driver/rx_ring.h"
#include "driver/shared_field.h"
#include "tools/run/library_query.h"

extern "C" void VornSimPortState(uint32_t board, uint32_t port, vornsim::LibraryPortState* state) {
    using vorncan::LoadShared;
    *state = vornsim::LibraryPortState{};
    const vorncan::BoardTable& table = vorncan::boardTable;
    state->boards = table.boardCount;
    if (board >= table.boardCount || board >= vorncan::MaxBoards) {
        return;
    }
    vorncan::BoardEntry& entry = vorncan::boardTable.entries[board];
    state->ports = entry.portCount;
    if (port == 0 || port > entry.portCount || port >= vorncan::PortSlots) {
        return;
    }
    state->recorded = true;
    // The routine and the clients move these while the run goes on.
    state->ringFill = vorncan::RingFill(vorncan::UnpackRingPos(LoadShared(entry.ringPos[port])));
    state->ringDropped = LoadShared(entry.ringDropped[port]);
    state->ringCleared = LoadShared(entry.ringCleared[port]);
}
