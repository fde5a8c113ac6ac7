/* A host client that reads through a window no device answers, by the register
 * accessor the host build gives every image; it must end with exit code 1 and the
 * fault named, the run going on to its summary. */
#include <stdint.h>

#include "vorncan/rtx.h"

uint8_t ReadReg8(uint8_t* base, uint32_t offset);

int main(void) {
    uint8_t* window = (uint8_t*)RtMapMemory(0xE0000000u, 4096, RtMmNonCached);
    RtPrintf("hostile client\n");
    RtPrintf("read %u\n", (unsigned)ReadReg8(window, 0x10));
    RtPrintf("carried on\n");
    return 0;
}
