/* Clients that misbehave on purpose, one image per define, for the emulated target's
 * bounds and faults. Each prints a line first, so a test sees that the console and the
 * summary of the run survive what follows:
 *   HOSTILE_SPIN        loops on one jump, touching nothing of the machine;
 *   HOSTILE_STORM       attaches a routine that reads a register and leaves its line
 *                       asserted (the harness's function keeps it so), then sleeps;
 *   HOSTILE_BUS_FAULT   reads through a window that no device answers;
 *   HOSTILE_DIVIDE      divides by zero;
 *   HOSTILE_BREAKPOINT  executes int3;
 *   HOSTILE_INVALID     executes ud2;
 *   HOSTILE_PAGE_FAULT  reads where nothing is mapped;
 *   HOSTILE_PORT_IN     reads I/O port 0x80;
 *   HOSTILE_HALT        halts with no interrupt attached;
 *   HOSTILE_SYSENTER    executes sysenter;
 *   HOSTILE_LGDT        loads the descriptor table register;
 *   HOSTILE_PRINTF      prints one 300-million-character field. */
#include <stdint.h>

#include "vorncan/rtx.h"

int32_t VORNCAN_CALL HostileClientEntry(uint32_t first, void* second);

/* The line the storm harness asserts for good. */
#define StormBus 0u
#define StormLine 9u
#define StormWindow 0xE1000000u
#define NothingThere 0xE0000000u
#define Unmapped 0x30000000u

#if defined(HOSTILE_STORM)
static void RTAPI ReadOnly(void* context) {
    (void)*(volatile uint8_t*)context;
}
#endif

static void Misbehave(void) {
#if defined(HOSTILE_SPIN)
    __asm__ volatile("1: jmp 1b");
#elif defined(HOSTILE_STORM)
    void* window = RtMapMemory(StormWindow, 16, RtMmNonCached);
    if (window == 0 ||
        RtAttachInterruptVector(0, 0, ReadOnly, window, RtIsrPriority, RtPciBus, StormBus, StormLine, StormLine) == 0) {
        RtPrintf("attach refused\n");
        ExitProcess(2);
    }
    for (;;) {
        Sleep(1);
    }
#elif defined(HOSTILE_BUS_FAULT)
    volatile uint8_t* window = (volatile uint8_t*)RtMapMemory(NothingThere, 4096, RtMmNonCached);
    if (window == 0) {
        RtPrintf("map refused\n");
        ExitProcess(2);
    }
    RtPrintf("read %u\n", (unsigned)window[0x10]);
#elif defined(HOSTILE_DIVIDE)
    __asm__ volatile("xorl %%ecx, %%ecx\n\tdivl %%ecx" ::: "eax", "ecx", "edx");
#elif defined(HOSTILE_BREAKPOINT)
    __asm__ volatile("int3");
#elif defined(HOSTILE_INVALID)
    __asm__ volatile("ud2");
#elif defined(HOSTILE_PAGE_FAULT)
    RtPrintf("read %u\n", (unsigned)*(volatile uint32_t*)Unmapped);
#elif defined(HOSTILE_PORT_IN)
    uint8_t value = 0;
    __asm__ volatile("inb $0x80, %0" : "=a"(value));
    RtPrintf("port 0x80 reads %u\n", (unsigned)value);
#elif defined(HOSTILE_HALT)
    __asm__ volatile("hlt");
#elif defined(HOSTILE_SYSENTER)
    __asm__ volatile("sysenter");
#elif defined(HOSTILE_LGDT)
    static const uint16_t table[3] = {7, 0x1000, 0}; /* limit 7, base 0x1000 */
    __asm__ volatile("lgdt %0" ::"m"(table));
#elif defined(HOSTILE_PRINTF)
    RtPrintf("%300000000d\n", 1);
#else
#error "no misbehaviour chosen"
#endif
}

int32_t VORNCAN_CALL HostileClientEntry(uint32_t first, void* second) {
    (void)first;
    (void)second;
    RtPrintf("hostile client\n");
    Misbehave();
    RtPrintf("carried on\n");
    ExitProcess(0);
    return 0;
}
