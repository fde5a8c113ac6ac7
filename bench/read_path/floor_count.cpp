// The floor for one simulated register read: the same image polling through its PLT,
// answered by the least a simulated machine must do per read and no more: check the
// window, count the read (in all and per offset), move virtual time on by the read's
// cost, see whether an event is due, see whether an interrupt line needs looking at,
// and return the register's value. The events and the line never need anything here.
//
// Counted like read_count.cpp: bench/read_path.sh runs both under callgrind.
#include <valgrind/callgrind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bench/read_path/poll_image.h"

namespace {

constexpr uint32_t WindowBytes = 512;

struct FloorMachine {
    uintptr_t base = 0x7A00'0000'0000ULL;
    uint64_t accesses = 0;
    uint64_t reads[WindowBytes] = {};
    uint64_t now = 0;
    uint64_t nextEventAt = 126'000;
    uint64_t readCost = 500;
    bool lineDirty = false;
    uint8_t registers[WindowBytes] = {};
    uint64_t events = 0;
};

FloorMachine floorMachine;

[[gnu::noinline]] void RunEvents(FloorMachine& m) {
    ++m.events;
    m.nextEventAt = m.now + 126'000;
}

[[gnu::noinline]] uint8_t BusFault() {
    std::fprintf(stderr, "bus fault\n");
    std::abort();
}

}  // namespace

// The accessor the polling image imports.
extern "C" uint8_t ReadReg8(uint8_t* base, uint32_t offset);

extern "C" uint8_t ReadReg8(uint8_t* base, uint32_t offset) {
    FloorMachine& m = floorMachine;
    if (reinterpret_cast<uintptr_t>(base) != m.base || offset >= WindowBytes) [[unlikely]] {
        return BusFault();
    }
    ++m.accesses;
    ++m.reads[offset];
    m.now += m.readCost;
    if (m.now >= m.nextEventAt) [[unlikely]] {
        RunEvents(m);
    }
    if (m.lineDirty) [[unlikely]] {
        m.lineDirty = false;
    }
    return m.registers[offset];
}

int main(int argc, char** argv) {
    const uint32_t reads = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1'000'000;
    const readpath::PollFn poll = readpath::LoadPollImage();
    auto* base = reinterpret_cast<uint8_t*>(floorMachine.base);  // NOLINT(performance-no-int-to-ptr)
    constexpr uint32_t StatusOffset = 2;
    floorMachine.registers[StatusOffset] = 0x0C & ~readpath::TransmissionComplete;

    poll(base, StatusOffset, reads / 10, readpath::TransmissionComplete);  // warm up
    CALLGRIND_ZERO_STATS;
    const uint32_t made = poll(base, StatusOffset, reads, readpath::TransmissionComplete);
    CALLGRIND_DUMP_STATS_AT("reads");
    std::printf("reads %u events %llu\n", made, static_cast<unsigned long long>(floorMachine.events));
    return made == reads ? 0 : 1;
}
