// A loadable image that polls a status register the way the library's bounded wait
// does: one register read per pass, through the accessor the image imports from the
// executable that loads it (bound at load time, called through the image's PLT).
#include <cstdint>

#include "platform/regio.h"

extern "C" uint32_t PollStatus(uint8_t* base, uint32_t offset, uint32_t reads, uint8_t until);

// Reads `reads` times, or until a read shows every bit of `until`; returns the reads made.
extern "C" uint32_t PollStatus(uint8_t* base, uint32_t offset, uint32_t reads, uint8_t until) {
    for (uint32_t n = 0; n < reads; ++n) {
        if ((ReadReg8(base, offset) & until) == until) {
            return n + 1;
        }
    }
    return reads;
}
