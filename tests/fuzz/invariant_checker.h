// The checks of the fuzz target. Each export call is held to its row (tests/
// export_rows.h): the checker captures the table before the call and after it, with
// what the call did on the machine, and the row's conditions must hold. After every
// step the invariants over the whole table must hold:
//  - ring indices below 1000, at most 999 frames in a ring; flags 0 or 1;
//  - per port: frames delivered from the ring + ringDropped + ringCleared + frames
//    still in the ring == frames the routine pushed, counted independently from the
//    register accesses the routine makes (each release of a receive buffer between its
//    INTCSR := 0 and INTCSR := 0x41);
//  - the platform holds exactly the interrupt attachments the driver believes it holds;
//  - the timestamps a port delivers never go back while its lastStamp is not reset;
//  - no routine call is left counted in isrBusy once it has returned;
//  - no entry beyond the boards found is written.
#pragma once

#include <cstdint>
#include <map>

#include "driver/board_table.h"
#include "tests/call_view.h"
#include "tests/export_rows.h"
#include "tests/fuzz/machine_builder.h"

namespace vornfuzz {

class InvariantChecker {
  public:
    // Attributes every controller to the board entry and port it is reached through, as
    // the scan recorded them.
    explicit InvariantChecker(FuzzMachine& rig);

    // Around one export call: Begin captures the table and starts the call's access
    // log; the caller makes the call and fills the view's result and outputs; End holds
    // the call to its row and accounts for what the routine pushed meanwhile.
    vorntest::CallView Begin(const vorntest::ExportRow& row, uint32_t boardArg, uint32_t portArg);
    void End(const vorntest::ExportRow& row, vorntest::CallView& view);

    // Accounts for the accesses logged since the last call or step.
    void TakeLog() { static_cast<void>(ParseLog()); }

    void CheckAfterStep();

    // The controller behind a board entry's port, when one device is reached through it.
    sim::Sja1000* ControllerOf(uint8_t board, uint8_t port);

  private:
    struct Attribution {
        int board = -1;
        int port = -1;
        bool shared = false;
    };
    struct LogSummary {
        size_t accesses = 0;
        bool routineRan = false;
        bool clientReleased = false;  // a receive buffer released outside the routine
    };
    void Attribute();
    LogSummary ParseLog();
    void Delivered(const vorntest::CallView& view, bool polled);

    FuzzMachine& rig_;
    std::map<const sim::Device*, Attribution> attribution_;
    bool sharedPort_[vorncan::MaxBoards][vorncan::PortSlots] = {};
    uint64_t pushed_[vorncan::MaxBoards][vorncan::PortSlots] = {};
    uint64_t popped_[vorncan::MaxBoards][vorncan::PortSlots] = {};
    uint64_t pushedShared_ = 0;
    uint64_t lastDelivered_[vorncan::MaxBoards][vorncan::PortSlots] = {};
    vorntest::TableState before_;
};

}  // namespace vornfuzz
