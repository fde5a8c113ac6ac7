// Test bench: a simulated machine, a freshly zeroed library table, and the
// library process started on it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "driver/board_table.h"
#include "sim/chips/vorn_board.h"
#include "sim/machine/machine.h"

namespace vorntest {

class MachineTest : public ::testing::Test {
  protected:
    // Options of the machine each test gets; override to change them.
    virtual sim::MachineOptions MachineConfig() { return {}; }

    void SetUp() override {
        machine_ = std::make_unique<sim::Machine>(MachineConfig());
        current_ = std::make_unique<sim::CurrentMachine>(*machine_);
        machine_->SetBusFaultHandler([](const std::string& message) { ADD_FAILURE() << message; });
        // Every test starts from the state of a library process that was just loaded.
        std::memset(&vorncan::boardTable, 0, sizeof vorncan::boardTable);
    }

    void TearDown() override {
        if (library_ && library_->GetState() != sim::Process::State::Exited) {
            library_->Terminate();
            library_->WaitExit();
        }
        library_.reset();
        current_.reset();
        machine_.reset();
    }

    sim::Machine& machine() { return *machine_; }

    std::shared_ptr<sim::Board> AddBoard(uint32_t bus, uint32_t device, uint32_t function,
                                         sim::BoardLayout layout = {}) {
        return sim::AddBoard(*machine_, bus, device, function, layout);
    }

    // Starts the library process and waits until its main thread has parked (boards
    // found) or the process has ended (none found).
    sim::Process::State StartLibrary() {
        library_ = machine_->StartProcess("VORNCAN_RTX", VornLibraryEntry);
        return library_->WaitSettled();
    }

    sim::Process& library() { return *library_; }
    vorncan::BoardEntry& entry(uint8_t board) { return vorncan::boardTable.entries[board]; }

  private:
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::CurrentMachine> current_;
    std::shared_ptr<sim::Process> library_;
};

}  // namespace vorntest
