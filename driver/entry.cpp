// The library process's entry: the platform calls it when it starts the process.
#include "driver/board_table.h"

namespace {

[[noreturn]] int32_t RTAPI LibraryStartup(uint32_t /*first*/, void* /*second*/) {
    vorncan::LibraryMain();
}

}  // namespace

// With a nonzero first argument the platform takes the start-up routine and calls it
// later; with zero the entry runs the start-up itself.
extern "C" int32_t RTAPI VornLibraryEntry(uint32_t first, void* second) {
    if (first != 0) {
        return _RtssAttachProcessW(first, second, LibraryStartup);
    }
    LibraryStartup(first, second);
}
