// The bounded register handshake: write a register, read back (it or the register
// that shows the effect), test, and try again without a pause until the test holds
// or RetryLimit attempts have failed. Every set-up or control write that must take
// effect goes through here.
#pragma once

#include <cstdint>

#include "driver/board_table.h"
#include "platform/regio.h"

namespace vorncan {

// What a read-back must show: (value AND mask) equals expected, or, with anyBit,
// (value AND mask) is not 0.
struct Expect {
    uint32_t mask;
    uint32_t expected;
    bool anyBit;

    constexpr bool Holds(uint32_t value) const {
        return anyBit ? (value & mask) != 0 : (value & mask) == expected;
    }
};

constexpr Expect ReadsBack(uint32_t value, uint32_t mask = 0xFF) {
    return Expect{mask, value & mask, false};
}
constexpr Expect BitSet(uint32_t bit) {
    return Expect{bit, bit, false};
}
constexpr Expect BitClear(uint32_t bit) {
    return Expect{bit, 0, false};
}
constexpr Expect AnyBitOf(uint32_t bits) {
    return Expect{bits, 0, true};
}

// One handshake. retryCount belongs to this handshake alone, not to the library: a
// counter shared by every handshake would be written by client threads at once
// without synchronisation (a data race), and one handshake would reset and advance
// another's count, ending it early or late and making it report failure after its
// register took the value. One thread alone sees no difference: the same writes,
// reads and 5000-attempt bound either way.
// write() is called before every attempt, readBack() reads the value to test; after
// RetryLimit attempts that all failed the handshake gives up.
template <typename Write, typename ReadBack>
inline bool RunHandshake(Write write, ReadBack readBack, Expect expect) {
    for (uint16_t retryCount = 0; retryCount < RetryLimit; ++retryCount) {
        write();
        if (expect.Holds(readBack())) {
            return true;
        }
    }
    return false;
}

// The wait form: the caller has made its write once; every attempt only reads and tests.
template <typename ReadBack>
inline bool RunWait(ReadBack readBack, Expect expect) {
    return RunHandshake([] {}, readBack, expect);
}

// A byte register of a window written and read back at the same offset.
inline bool HandshakeReg8(uint8_t* base, uint32_t offset, uint8_t value, Expect expect) {
    return RunHandshake([&] { WriteReg8(base, offset, value); }, [&] { return ReadReg8(base, offset); },
                        expect);
}

// A 32-bit register written and read back whole.
inline bool HandshakeReg32(uint8_t* base, uint32_t offset, uint32_t value, Expect expect) {
    return RunHandshake([&] { WriteReg32(base, offset, value); }, [&] { return ReadReg32(base, offset); },
                        expect);
}

}  // namespace vorncan
