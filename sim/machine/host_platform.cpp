// The host implementation of platform/: every platform operation and register
// access goes to the current simulated machine.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/regio.h"
#include "platform/rtx.h"
#include "sim/machine/machine.h"

namespace sim {
void ProcessAttach(Process& p, RtssStartRoutine start);
void ProcessSuspend(Process& p);
[[noreturn]] void ProcessExit(Process& p, uint32_t code);
}  // namespace sim

namespace {

// The pseudo handle of the calling thread, as the platform hands it out.
RtHandle const CurrentThreadHandle =
    reinterpret_cast<RtHandle>(static_cast<intptr_t>(-2));  // NOLINT(performance-no-int-to-ptr)

[[noreturn, gnu::cold, gnu::noinline]] void NoMachine() {
    std::fprintf(stderr, "vorncan-sim: a platform call was made with no simulated machine in place\n");
    std::abort();
}

sim::Machine& M() {
    sim::Machine* machine = sim::Machine::Current();
    if (machine == nullptr) [[unlikely]] {
        NoMachine();
    }
    return *machine;
}

// The machine for a call a process makes from outside it: a process asked to stop
// ends here.
sim::Machine& Call() {
    sim::Machine& machine = M();
    if (machine.StopPending()) [[unlikely]] {
        machine.StopPoint();
    }
    return machine;
}

// The accessors of a thread that does not keep the machine lock, or finds it wanted
// (a stop asked for among the reasons): out of line, so the keeper's path needs no
// stop check and no saved register.
[[gnu::noinline]] uint8_t ReadReg8AfterStopPoint(uint8_t* base, uint32_t offset) {
    return Call().Read8(base, offset);
}
[[gnu::noinline]] void WriteReg8AfterStopPoint(uint8_t* base, uint32_t offset, uint8_t value) {
    Call().Write8(base, offset, value);
}
[[gnu::noinline]] uint32_t ReadReg32AfterStopPoint(uint8_t* base, uint32_t offset) {
    return Call().Read32(base, offset);
}
[[gnu::noinline]] void WriteReg32AfterStopPoint(uint8_t* base, uint32_t offset, uint32_t value) {
    Call().Write32(base, offset, value);
}

}  // namespace

extern "C" {

uint32_t RTAPI RtGetBusDataByOffset(uint32_t dataType, uint32_t busNumber, uint32_t slotNumber, void* buffer,
                                    uint32_t offset, uint32_t length) {
    if (dataType != RtPciConfiguration) {
        return 0;
    }
    return M().ReadConfig(busNumber, slotNumber, buffer, offset, length);
}

int32_t RTAPI RtTranslateBusAddress(uint32_t interfaceType, uint32_t busNumber, uint64_t busAddress,
                                    uint32_t* addressSpace, uint64_t* translatedAddress) {
    if (interfaceType != RtPciBus || busNumber != 0) {
        return 0;
    }
    return M().Translate(busAddress, addressSpace, translatedAddress);
}

void* RTAPI RtMapMemory(uint64_t physicalAddress, uint32_t length, uint32_t cacheType) {
    return M().Map(physicalAddress, length, cacheType);
}

int32_t RTAPI RtUnmapMemory(void* base) {
    return M().Unmap(base);
}

RtHandle RTAPI RtAttachInterruptVector(void* /*threadAttributes*/, uint32_t /*stackSize*/,
                                       RtInterruptRoutine routine, void* context, uint32_t /*priority*/,
                                       uint32_t interfaceType, uint32_t busNumber, uint32_t busInterruptLevel,
                                       uint32_t /*busInterruptVector*/) {
    if (interfaceType != RtPciBus) {
        return nullptr;
    }
    return M().Attach(routine, context, busNumber, busInterruptLevel);
}

int32_t RTAPI RtReleaseInterruptVector(RtHandle handle) {
    return M().Release(handle);
}

int32_t RTAPI RtGetClockTime(uint32_t /*clock*/, uint64_t* time) {
    *time = Call().ReadClock() / 100;
    return 1;
}

int RtPrintf(const char* format, ...) {
    // A process asked to stop ends here, before the line is built: the stop's jump
    // destroys nothing on its way, so nothing of this call may be alive when it leaves.
    sim::Machine& machine = Call();
    // One call prints at most PrintfCap characters, however wide a field it asks for:
    // formatted once, into a buffer of that size.
    std::string text(sim::PrintfCap, '\0');
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    text.resize(length > 0 ? std::min(static_cast<size_t>(length), sim::PrintfCap) : 0);
    machine.Print(text);
    return static_cast<int>(text.size());
}

RtHandle RTAPI GetCurrentThread(void) {
    return CurrentThreadHandle;
}

uint32_t RTAPI SuspendThread(RtHandle thread) {
    sim::Process* process = sim::Machine::CurrentProcess();
    if (thread != CurrentThreadHandle || process == nullptr) {
        return static_cast<uint32_t>(-1);
    }
    sim::ProcessSuspend(*process);
    return 0;
}

void RTAPI ExitProcess(uint32_t exitCode) {
    sim::Process* process = sim::Machine::CurrentProcess();
    if (process == nullptr) {
        std::fprintf(stderr, "vorncan-sim: ExitProcess(%u) called outside a simulated process\n", exitCode);
        std::abort();
    }
    sim::ProcessExit(*process, exitCode);
}

void RTAPI Sleep(uint32_t milliseconds) {
    Call().Sleep(static_cast<sim::Nanos>(milliseconds) * 1'000'000);
}

int32_t RTAPI _RtssAttachProcessW(uint32_t /*first*/, void* /*second*/, RtssStartRoutine start) {
    sim::Process* process = sim::Machine::CurrentProcess();
    if (process == nullptr || start == nullptr) {
        return 0;
    }
    sim::ProcessAttach(*process, start);
    return 1;
}

// A process's main thread keeps the machine lock: its accesses take the keeper's path
// (the status polls of a send come here 5000 times a call, answered by the repeated
// read), and everything else out of line.
uint8_t ReadReg8(uint8_t* base, uint32_t offset) {
    sim::Machine& machine = M();
    if (machine.KeeperPathHere()) [[likely]] {
        return machine.KeptRead8(base, offset);
    }
    return ReadReg8AfterStopPoint(base, offset);
}
void WriteReg8(uint8_t* base, uint32_t offset, uint8_t value) {
    sim::Machine& machine = M();
    if (machine.KeeperPathHere()) [[likely]] {
        machine.KeptWrite8(base, offset, value);
        return;
    }
    WriteReg8AfterStopPoint(base, offset, value);
}
uint32_t ReadReg32(uint8_t* base, uint32_t offset) {
    sim::Machine& machine = M();
    if (machine.KeeperPathHere()) [[likely]] {
        return machine.KeptRead32(base, offset);
    }
    return ReadReg32AfterStopPoint(base, offset);
}
void WriteReg32(uint8_t* base, uint32_t offset, uint32_t value) {
    sim::Machine& machine = M();
    if (machine.KeeperPathHere()) [[likely]] {
        machine.KeptWrite32(base, offset, value);
        return;
    }
    WriteReg32AfterStopPoint(base, offset, value);
}
void WriteRegBlock(uint8_t* base, uint32_t offset, const uint8_t* source, uint32_t count) {
    Call().WriteBlock(base, offset, source, count);
}

}  // extern "C"
