#include "tools/rtss/poll_loop.h"

namespace rtss {
namespace {

constexpr uint8_t Eax = 0;

// Bounds-checked reads of the code.
class Code {
  public:
    Code(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    bool Has(size_t n) const { return at_ + n <= size_; }
    uint8_t Peek() const { return Has(1) ? bytes_[at_] : 0; }
    uint8_t U8() { return Has(1) ? bytes_[at_++] : 0; }
    int32_t S8() { return static_cast<int8_t>(U8()); }
    int32_t S32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(U8()) << (8 * i);
        }
        return static_cast<int32_t>(v);
    }
    size_t At() const { return at_; }

  private:
    const uint8_t* bytes_;
    size_t size_;
    size_t at_ = 0;
};

struct ModRm {
    uint8_t mod, reg, rm;
};

ModRm Split(uint8_t byte) {
    return ModRm{static_cast<uint8_t>(byte >> 6), static_cast<uint8_t>((byte >> 3) & 7),
                 static_cast<uint8_t>(byte & 7)};
}

// je or jne: its condition (true: jne) and target; none for anything else.
bool ConditionalJump(Code& code, uint32_t address, bool& notEqual, uint32_t& target) {
    const uint8_t op = code.U8();
    int32_t rel = 0;
    if (op == 0x74 || op == 0x75) {
        notEqual = op == 0x75;
        rel = code.S8();
    } else if (op == 0x0F && (code.Peek() == 0x84 || code.Peek() == 0x85)) {
        notEqual = code.U8() == 0x85;
        rel = code.S32();
    } else {
        return false;
    }
    if (!code.Has(0)) {
        return false;
    }
    target = address + static_cast<uint32_t>(code.At()) + static_cast<uint32_t>(rel);
    return true;
}

// The test after the read: sets mask and andWrites for dest; false for anything else.
bool Test(Code& code, PollLoop& loop) {
    const uint8_t op = code.U8();
    if (op == 0x83 || op == 0x81) {  // and r/m32, imm
        const ModRm m = Split(code.U8());
        if (m.mod != 3 || m.reg != 4 || m.rm != loop.dest) {
            return false;
        }
        loop.mask = static_cast<uint32_t>(op == 0x83 ? code.S8() : code.S32());
        loop.andWrites = true;
        return true;
    }
    if ((op == 0x25 || op == 0x24) && loop.dest == Eax) {  // and eax, imm32; and al, imm8
        loop.mask = op == 0x25 ? static_cast<uint32_t>(code.S32()) : code.U8();
        loop.andWrites = true;
        return true;
    }
    if (op == 0xA8 && loop.dest == Eax) {  // test al, imm8
        loop.mask = code.U8();
        loop.andWrites = false;
        return true;
    }
    if (op == 0xF6) {  // test r8, imm8: al, cl, dl, bl only
        const ModRm m = Split(code.U8());
        if (m.mod != 3 || m.reg != 0 || m.rm != loop.dest || m.rm > 3) {
            return false;
        }
        loop.mask = code.U8();
        loop.andWrites = false;
        return true;
    }
    if (op == 0x85 || op == 0x84) {  // test r32, r32; test r8, r8 (the register with itself)
        const ModRm m = Split(code.U8());
        if (m.mod != 3 || m.reg != loop.dest || m.rm != loop.dest || (op == 0x84 && m.rm > 3)) {
            return false;
        }
        loop.mask = op == 0x85 ? 0xFFFF'FFFF : 0xFF;
        loop.andWrites = false;
        return true;
    }
    return false;
}

// The counter's step: sets counter, counterBits and step; false for anything else.
bool Count(Code& code, PollLoop& loop) {
    loop.counterBits = 32;
    if (code.Peek() == 0x66) {
        code.U8();
        loop.counterBits = 16;
    }
    const uint8_t op = code.U8();
    if (op >= 0x40 && op <= 0x4F) {  // inc r, dec r
        loop.counter = op & 7;
        loop.step = op < 0x48 ? 1 : -1;
        return true;
    }
    if (op == 0xFF) {
        const ModRm m = Split(code.U8());
        if (m.mod != 3 || m.reg > 1) {
            return false;
        }
        loop.counter = m.rm;
        loop.step = m.reg == 0 ? 1 : -1;
        return true;
    }
    if (op == 0x83) {
        const ModRm m = Split(code.U8());
        const int32_t imm = code.S8();
        if (m.mod != 3 || (m.reg != 0 && m.reg != 5) || (imm != 1 && imm != -1)) {
            return false;
        }
        loop.counter = m.rm;
        loop.step = static_cast<int8_t>(m.reg == 0 ? imm : -imm);
        return true;
    }
    return false;
}

uint32_t CounterMask(const PollLoop& loop) {
    return loop.counterBits == 16 ? 0xFFFF : 0xFFFF'FFFF;
}

}  // namespace

std::optional<PollLoop> RecognisePollLoop(const uint8_t* bytes, size_t size, uint32_t address) {
    Code code(bytes, size);
    PollLoop loop{};
    if (code.U8() != 0x0F || code.U8() != 0xB6) {
        return std::nullopt;
    }
    const ModRm read = Split(code.U8());
    if (read.mod == 3 || read.rm == 4 || (read.mod == 0 && read.rm == 5)) {
        return std::nullopt;  // a register, a SIB byte, an absolute address
    }
    loop.dest = read.reg;
    loop.base = read.rm;
    loop.disp = read.mod == 1 ? code.S8() : read.mod == 2 ? code.S32() : 0;
    bool notEqual = false;
    uint32_t target = 0;
    if (!Test(code, loop) || !ConditionalJump(code, address, notEqual, target) || target == address) {
        return std::nullopt;
    }
    loop.exitOnZero = !notEqual;
    if (!Count(code, loop) || !ConditionalJump(code, address, notEqual, target) || !notEqual ||
        target != address) {
        return std::nullopt;
    }
    if (loop.dest == loop.base || loop.counter == loop.base || loop.counter == loop.dest) {
        return std::nullopt;
    }
    return loop;
}

uint64_t IterationsBeforeTheLast(const PollLoop& loop, uint8_t value, uint32_t counter) {
    const bool zero = (value & loop.mask) == 0;
    if (zero == loop.exitOnZero) {
        return 0;  // this iteration's test leaves the loop
    }
    // The loop goes on while the counter, after its step, is not 0.
    const uint64_t span = static_cast<uint64_t>(CounterMask(loop)) + 1;
    const uint64_t c = counter & CounterMask(loop);
    const uint64_t left = loop.step < 0 ? (c == 0 ? span : c) : span - c;
    return left - 1;
}

uint32_t DestAfter(const PollLoop& loop, uint8_t value) {
    return loop.andWrites ? value & loop.mask : value;
}

uint32_t CounterAfter(const PollLoop& loop, uint32_t counter, uint64_t iterations) {
    const uint32_t mask = CounterMask(loop);
    const auto moved =
        static_cast<uint32_t>(loop.step < 0 ? (counter & mask) - iterations : (counter & mask) + iterations);
    return (counter & ~mask) | (moved & mask);
}

}  // namespace rtss
