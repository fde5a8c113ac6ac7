// The real-time platform operations that the library and the test program call,
// declared by their platform names with the arguments in the order the platform
// takes them. On the real target they come from the platform library; on the host
// the simulator implements them.
#pragma once

#include <cstdint>

#include "vorncan/vorncan.h"

// Platform operations use the same calling convention as the exports.
#define RTAPI VORNCAN_CALL

using RtHandle = void*;

// An interrupt routine: one pointer argument (the context given at attachment).
using RtInterruptRoutine = void(RTAPI*)(void* context);

// The start-up routine that a process entry hands to _RtssAttachProcessW.
using RtssStartRoutine = int32_t(RTAPI*)(uint32_t first, void* second);

// Values the library passes.
inline constexpr uint32_t RtPciConfiguration = 4;  // RtGetBusDataByOffset data type
inline constexpr uint32_t RtPciBus = 5;            // interface type of the PCI bus
inline constexpr uint32_t RtMemorySpace = 0;       // address space in and out: memory
inline constexpr uint32_t RtMmNonCached = 0;       // cache type of register windows
inline constexpr uint32_t RtClockSystem = 2;       // clock of the test program's times
inline constexpr uint32_t RtClockFastest = 3;      // clock of receive timestamps
inline constexpr uint32_t RtIsrPriority = 3;       // priority of the interrupt thread

extern "C" {
// Reads `length` bytes of a PCI function's configuration space. Returns 0 for a
// bus that does not exist; an empty slot reads vendor ID 0xFFFF.
uint32_t RTAPI RtGetBusDataByOffset(uint32_t dataType, uint32_t busNumber, uint32_t slotNumber, void* buffer,
                                    uint32_t offset, uint32_t length);

// Translates a bus address. addressSpace is in and out: 0 on the way in asks for
// memory; it comes back 0 for memory, otherwise I/O. Returns 0 on failure.
int32_t RTAPI RtTranslateBusAddress(uint32_t interfaceType, uint32_t busNumber, uint64_t busAddress,
                                    uint32_t* addressSpace, uint64_t* translatedAddress);

// Maps physical memory; null on failure.
void* RTAPI RtMapMemory(uint64_t physicalAddress, uint32_t length, uint32_t cacheType);

// Unmaps what RtMapMemory returned; 0 on failure.
int32_t RTAPI RtUnmapMemory(void* base);

// Attaches an interrupt routine; null on failure. The routine is then called with
// the context on the platform's interrupt thread whenever the device interrupts.
RtHandle RTAPI RtAttachInterruptVector(void* threadAttributes, uint32_t stackSize, RtInterruptRoutine routine,
                                       void* context, uint32_t priority, uint32_t interfaceType,
                                       uint32_t busNumber, uint32_t busInterruptLevel,
                                       uint32_t busInterruptVector);

// Detaches an attached routine; not 0 on success.
int32_t RTAPI RtReleaseInterruptVector(RtHandle handle);

// Current time of a clock as a count of 100 ns.
int32_t RTAPI RtGetClockTime(uint32_t clock, uint64_t* time);

// Console output in the printf convention.
#if defined(__GNUC__)
int RtPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
#else
int RtPrintf(const char* format, ...);
#endif

RtHandle RTAPI GetCurrentThread(void);
uint32_t RTAPI SuspendThread(RtHandle thread);
[[noreturn]] void RTAPI ExitProcess(uint32_t exitCode);
void RTAPI Sleep(uint32_t milliseconds);

// Called by a process entry that the platform started with a nonzero first argument.
int32_t RTAPI _RtssAttachProcessW(uint32_t first, void* second, RtssStartRoutine start);
}
