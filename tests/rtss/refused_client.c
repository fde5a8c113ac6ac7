/* Clients the loader must refuse or stop, built on purpose by the rtss build:
 *   REFUSED_EXPORT    imports _CAN_Rest@8, a name the library does not export;
 *   REFUSED_PLATFORM  imports RtFrobnicate, an operation the platform does not have;
 *   STACK_MISMATCH    calls _Twice@4 of stack_library.rtss, whose code takes 8 bytes. */
#include <stdint.h>

#include "vorncan/rtx.h"
#include "vorncan/vorncan.h"

int32_t VORNCAN_CALL RefusedClientEntry(uint32_t first, void* second);

#if defined(REFUSED_EXPORT)
uint16_t VORNCAN_CALL CAN_Rest(uint32_t board, uint32_t port);
#define CALL() CAN_Rest(0, 1)
#elif defined(REFUSED_PLATFORM)
uint32_t VORNCAN_CALL RtFrobnicate(uint32_t value);
#define CALL() RtFrobnicate(1)
#else
uint32_t VORNCAN_CALL Twice(uint32_t value);
#define CALL() Twice(21)
#endif

int32_t VORNCAN_CALL RefusedClientEntry(uint32_t first, void* second) {
    (void)first;
    (void)second;
    ExitProcess((uint32_t)CALL());
    return 0;
}
