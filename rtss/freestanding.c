/* The few C library routines the compiler may call on its own (block copies and
 * clears of records), for images linked without any C or C++ runtime. Built with
 * -ffreestanding -fno-builtin and without loop pattern detection, so these loops
 * are not turned back into calls of themselves. */
#include <stddef.h>

void* memcpy(void* target, const void* source, size_t count);
void* memmove(void* target, const void* source, size_t count);
void* memset(void* target, int value, size_t count);
int memcmp(const void* left, const void* right, size_t count);

void* memcpy(void* target, const void* source, size_t count) {
    unsigned char* to = target;
    const unsigned char* from = source;
    for (size_t n = 0; n < count; ++n) {
        to[n] = from[n];
    }
    return target;
}

void* memmove(void* target, const void* source, size_t count) {
    unsigned char* to = target;
    const unsigned char* from = source;
    if (to < from) {
        for (size_t n = 0; n < count; ++n) {
            to[n] = from[n];
        }
    } else {
        for (size_t n = count; n > 0; --n) {
            to[n - 1] = from[n - 1];
        }
    }
    return target;
}

void* memset(void* target, int value, size_t count) {
    unsigned char* to = target;
    for (size_t n = 0; n < count; ++n) {
        to[n] = (unsigned char)value;
    }
    return target;
}

int memcmp(const void* left, const void* right, size_t count) {
    const unsigned char* a = left;
    const unsigned char* b = right;
    for (size_t n = 0; n < count; ++n) {
        if (a[n] != b[n]) {
            return a[n] < b[n] ? -1 : 1;
        }
    }
    return 0;
}
