/* The real-time platform operations a client program calls, for C and C++: the
 * console, the clock, sleeping, the end of the process and the process start-up,
 * together with the rest of the platform operations the library itself uses. They
 * are declared by their platform names, with the arguments in the order the
 * platform takes them. On the real target they come from the platform library; on
 * the host the simulator implements them.
 */
#ifndef VORNCAN_RTX_H
#define VORNCAN_RTX_H

#include <stdint.h>

#include "vorncan/vorncan.h"

/* Platform operations use the same calling convention as the exports. */
#define RTAPI VORNCAN_CALL

#if defined(__cplusplus)
#define VORNCAN_NORETURN [[noreturn]]
#else
#define VORNCAN_NORETURN _Noreturn
#endif

#if defined(__GNUC__)
#define VORNCAN_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define VORNCAN_PRINTF_FORMAT
#endif

typedef void* RtHandle; /* NOLINT(modernize-use-using): a C header */

/* An interrupt routine: one pointer argument (the context given at attachment). */
typedef void(RTAPI* RtInterruptRoutine)(void* context); /* NOLINT(modernize-use-using) */

/* The start-up routine that a process entry hands to _RtssAttachProcessW. */
typedef int32_t(RTAPI* RtssStartRoutine)(uint32_t first, void* second); /* NOLINT(modernize-use-using) */

/* Values the platform operations take. */
enum {
    RtPciConfiguration = 4, /* RtGetBusDataByOffset data type */
    RtPciBus = 5,           /* interface type of the PCI bus */
    RtMemorySpace = 0,      /* address space in and out: memory */
    RtMmNonCached = 0,      /* cache type of register windows */
    RtClockSystem = 2,      /* clock of a program's own times */
    RtClockFastest = 3,     /* clock of receive timestamps */
    RtIsrPriority = 3       /* priority of the interrupt thread */
};

#if defined(__cplusplus)
extern "C" {
#endif

/* Reads `length` bytes of a PCI function's configuration space. Returns 0 for a
 * bus that does not exist; an empty slot reads vendor ID 0xFFFF. */
uint32_t RTAPI RtGetBusDataByOffset(uint32_t dataType, uint32_t busNumber, uint32_t slotNumber, void* buffer,
                                    uint32_t offset, uint32_t length);

/* Translates a bus address. addressSpace is in and out: 0 on the way in asks for
 * memory; it comes back 0 for memory, otherwise I/O. Returns 0 on failure. */
int32_t RTAPI RtTranslateBusAddress(uint32_t interfaceType, uint32_t busNumber, uint64_t busAddress,
                                    uint32_t* addressSpace, uint64_t* translatedAddress);

/* Maps physical memory; null on failure. */
void* RTAPI RtMapMemory(uint64_t physicalAddress, uint32_t length, uint32_t cacheType);

/* Unmaps what RtMapMemory returned; 0 on failure. */
int32_t RTAPI RtUnmapMemory(void* base);

/* Attaches an interrupt routine; null on failure. The routine is then called with
 * the context on the platform's interrupt thread whenever the device interrupts. */
RtHandle RTAPI RtAttachInterruptVector(void* threadAttributes, uint32_t stackSize, RtInterruptRoutine routine,
                                       void* context, uint32_t priority, uint32_t interfaceType,
                                       uint32_t busNumber, uint32_t busInterruptLevel,
                                       uint32_t busInterruptVector);

/* Detaches an attached routine; not 0 on success. */
int32_t RTAPI RtReleaseInterruptVector(RtHandle handle);

/* Current time of a clock as a count of 100 ns. */
int32_t RTAPI RtGetClockTime(uint32_t clock, uint64_t* time);

/* Console output in the printf convention. */
int RtPrintf(const char* format, ...) VORNCAN_PRINTF_FORMAT;

#if defined(_WIN32)
/* A program for the target may include <windows.h> too, before or after this header:
 * the four operations that share their names with the Windows API are declared here
 * exactly as it declares them (DWORD is unsigned long there, UINT unsigned int, both
 * 32 bits; imported from a DLL), and not again once it has. */
#if !defined(_WINBASE_)
__declspec(dllimport) RtHandle RTAPI GetCurrentThread(void);
__declspec(dllimport) unsigned long RTAPI SuspendThread(RtHandle thread);
__declspec(dllimport) __declspec(noreturn) void RTAPI ExitProcess(unsigned int exitCode);
__declspec(dllimport) void RTAPI Sleep(unsigned long milliseconds);
#endif
#else
RtHandle RTAPI GetCurrentThread(void);
uint32_t RTAPI SuspendThread(RtHandle thread);
VORNCAN_NORETURN void RTAPI ExitProcess(uint32_t exitCode);
void RTAPI Sleep(uint32_t milliseconds);
#endif

/* Called by a process entry that the platform started with a nonzero first argument. */
int32_t RTAPI _RtssAttachProcessW(uint32_t first, void* second, RtssStartRoutine start);

#if defined(__cplusplus)
}
#endif

#endif /* VORNCAN_RTX_H */
