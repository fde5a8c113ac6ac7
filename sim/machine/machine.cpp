#include "sim/machine/machine.h"

namespace sim {

uint32_t Device::Read32(uint32_t offset) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(Read8(offset + i)) << (8 * i);
    }
    return value;
}

void Device::Write32(uint32_t offset, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) {
        Write8(offset + i, static_cast<uint8_t>(value >> (8 * i)));
    }
}

uint64_t DeviceStats::TotalReads() const {
    uint64_t total = 0;
    for (const uint64_t n : reads) {
        total += n;
    }
    return total;
}

uint64_t DeviceStats::TotalWrites() const {
    uint64_t total = 0;
    for (const uint64_t n : writes) {
        total += n;
    }
    return total;
}

// ---- Machine ------------------------------------------------------------------------

Machine::Machine(MachineOptions options) : options_(options) {
    mu_.OnSettle(&Machine::SettleRepeats, this);
}

Machine::~Machine() {
    StopInterruptThread();
    // Functions may outlive the machine: they leave its lines.
    pci_.Slots().ForEach([](PciFunction& fn) { fn.ConnectLine(nullptr); });
    processes_.EndAll(mu_);
    Machine* self = this;
    current_.compare_exchange_strong(self, nullptr);
}

void Machine::MakeCurrent() {
    current_.store(this);
}

void Machine::SetAccessCost(Nanos read, Nanos write) {
    std::lock_guard lock(mu_);
    options_.readCost = read;
    options_.writeCost = write;
}

// ---- Console ------------------------------------------------------------------------

void Machine::Print(const std::string& text) {
    std::function<void(const std::string&)> echo;
    {
        std::lock_guard lock(consoleMu_);
        consoleBytes_ += text.size();
        if (text.size() >= ConsoleTail) {
            console_.assign(text, text.size() - ConsoleTail);
        } else {
            // The tail grows to twice its length before the text beyond it is dropped,
            // so dropping costs no more per byte printed than keeping does.
            if (console_.size() + text.size() > 2 * ConsoleTail) {
                console_.erase(0, console_.size() + text.size() - ConsoleTail);
            }
            console_ += text;
        }
        echo = consoleEcho_;
    }
    if (echo) {
        echo(text);
    }
}

std::string Machine::Console() {
    std::lock_guard lock(consoleMu_);
    return console_.size() > ConsoleTail ? console_.substr(console_.size() - ConsoleTail) : console_;
}

uint64_t Machine::ConsoleBytes() {
    std::lock_guard lock(consoleMu_);
    return consoleBytes_;
}

void Machine::ClearConsole() {
    std::lock_guard lock(consoleMu_);
    console_.clear();
    console_.shrink_to_fit();
    consoleBytes_ = 0;
}

void Machine::SetConsoleEcho(std::function<void(const std::string&)> echo) {
    std::lock_guard lock(consoleMu_);
    consoleEcho_ = std::move(echo);
}

CurrentMachine::CurrentMachine(Machine& machine) : previous_(Machine::Current()) {
    machine.MakeCurrent();
}
CurrentMachine::~CurrentMachine() {
    Machine::current_.store(previous_);
}

}  // namespace sim
