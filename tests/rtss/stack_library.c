/* A library whose export's code does not match its decorated name: _Twice@4 is made
 * from a stdcall function of two arguments, so it takes 8 bytes off the stack. */
#include <stdint.h>

uint32_t __stdcall TwiceOfTwo(uint32_t value, uint32_t unused);
int32_t __stdcall StackLibraryEntry(uint32_t first, void* second);

uint32_t __stdcall TwiceOfTwo(uint32_t value, uint32_t unused) {
    (void)unused;
    return 2 * value;
}

int32_t __stdcall StackLibraryEntry(uint32_t first, void* second) {
    (void)first;
    (void)second;
    return 1;
}
