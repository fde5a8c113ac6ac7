#include "sim/machine/machine.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/machine/machine_parts.h"

namespace sim {

thread_local constinit bool machine_parts::inRoutine = false;

namespace {
using machine_parts::CheckedLines;
using machine_parts::inRoutine;
}  // namespace

// After an access: whether the lines may call for a routine to run inline here. The
// routine's own accesses never run it again.
inline bool Machine::InlineDeliveryDue() const {
    return options_.delivery == InterruptDelivery::Inline && lines_.Changed(std::memory_order_relaxed) &&
           !inRoutine;
}

// Inline: every register access ends here.
inline void Machine::AfterAccess(Nanos cost, bool write) {
    now_ += cost;
    if (nextEventAt_ <= now_) {
        RunTimedParts();
    }
    if (write) {
        lines_.MarkChanged();
        if (options_.delivery == InterruptDelivery::Thread) {
            interruptCv_.notify_all();
        }
    }
}

// ---- Register windows ---------------------------------------------------------------

inline PciSpace::Window* Machine::Resolve(uint8_t* base, uint32_t offset, uint32_t width) {
    if (PciSpace::Window* hit = pci_.LastHit(base, offset, width)) [[likely]] {
        return hit;
    }
    return ResolveSlow(base, offset, width);
}

PciSpace::Window* Machine::ResolveSlow(uint8_t* base, uint32_t offset, uint32_t width) {
    PciSpace::Window* hit = pci_.Find(base, offset, width);
    if (hit == nullptr) [[unlikely]] {
        BusFault(pci_.FaultOf(base, offset, width));
    }
    return hit;
}

// Inline: the counts of every access; the log, when on, out of line.
inline void Machine::RecordAccess(bool write, uint8_t width, PciSpace::Window& m, uint32_t offset,
                                  uint32_t value) {
    ++totalAccesses_;
    const uint32_t at = m.deviceOffset + offset;
    if (at < DeviceStats::Offsets) {
        (write ? m.stats->writes : m.stats->reads)[at] += 1;
    }
    if (logAccesses_) [[unlikely]] {
        LogAccess(Access{write, width, m.device, at, value, now_});
    }
}

void Machine::LogAccess(const Access& access) {
    log_.push_back(access);
}

Nanos Machine::ReadClock() {
    if (options_.clockReadCost == 0) {
        return Now();
    }
    Nanos now = 0;
    {
        std::lock_guard lock(mu_);
        AfterAccess(options_.clockReadCost, false);
        now = now_;
    }
    if (InlineDeliveryDue()) {
        DeliverInline();
    }
    return now;
}

// Inside a section: the read, its counts, and the value kept when the device calls the
// read pure. Only a read that repeats the one before asks the device: a poll repeats
// its read, and every other read is spared the question.
inline uint8_t Machine::Read8InSection(uint8_t* base, uint32_t offset) {
    uint8_t value = 0xFF;
    if (PciSpace::Window* m = Resolve(base, offset, 1)) {
        const uint32_t at = m->deviceOffset + offset;
        value = m->device->Read8(at);
        RecordAccess(false, 1, *m, offset, value);
        const bool again = pure_.base == m->base && pure_.offset == offset;
        pure_.base = m->base;
        pure_.offset = offset;
        pure_.epoch = PureRead::Nothing;
        if (again && !logAccesses_ && at < DeviceStats::Offsets && m->device->ReadIsPure(at)) {
            pure_.value = value;
            pure_.epoch = mu_.Epoch();
            pure_.count = &m->stats->reads[at];
        }
    }
    AfterAccess(options_.readCost, false);
    if (pure_.epoch == mu_.Epoch()) {  // no event ran since it was taken
        mu_.AllowAccessesWithoutSection(RepeatDue());
    }
    return value;
}

// Inside the keeper's section, after its access: a look at the lines while no function
// can assert one (no function asserts a line, and none is to be asked) finds nothing
// to serve and only clears their mark, as DeliverInline would in a section of its own;
// it is done here instead.
inline bool Machine::KeptDeliveryDue() {
    if (!InlineDeliveryDue()) [[likely]] {
        return false;
    }
    if (lines_.Sources() == 0 && !CheckedLines) {
        lines_.ClearChanged(std::memory_order_relaxed);
        return false;
    }
    return true;
}

uint8_t Machine::KeptRead8Section(uint8_t* base, uint32_t offset, Machine& machine) {
    return machine.KeptRead8InSection(base, offset);
}

inline uint8_t Machine::KeptRead8InSection(uint8_t* base, uint32_t offset) {
    if (mu_.AccessesWithoutSectionAllowed() && pure_.base == reinterpret_cast<uintptr_t>(base) &&
        pure_.offset == offset) {
        ++mu_.AccessesWithoutSection();  // the repeat that reaches the next event
        return AfterRepeatedRead(pure_.value);
    }
    uint8_t value = 0;
    bool deliver = false;
    {
        const SimLock::KeptSection section(mu_);
        value = Read8InSection(base, offset);
        deliver = KeptDeliveryDue();
    }
    if (deliver) {
        DeliverInline();
    }
    return value;
}

uint8_t Machine::Read8Section(uint8_t* base, uint32_t offset) {
    uint8_t value = 0;
    {
        std::lock_guard lock(mu_);
        value = Read8InSection(base, offset);
    }
    if (InlineDeliveryDue()) {
        DeliverInline();
    }
    return value;
}

uint64_t Machine::RepeatDue() const {
    const Nanos cost = options_.readCost;
    if (nextEventAt_ <= now_) {
        return 1;
    }
    if (cost == 0 || nextEventAt_ == UINT64_MAX) {
        return UINT64_MAX;
    }
    return (nextEventAt_ - now_ + cost - 1) / cost;
}

// The keeper's repeated reads since its last section, each counted and costing virtual
// time as any read; no event fell due among them but at the last.
void Machine::SettleRepeats(void* machine, uint64_t repeats) {
    Machine& m = *static_cast<Machine*>(machine);
    m.totalAccesses_ += repeats;
    *m.pure_.count += repeats;
    m.now_ += repeats * m.options_.readCost;
}

uint64_t Machine::TotalAccesses() {
    std::lock_guard lock(mu_);
    return totalAccesses_;
}

// A repeated read reached the next event: the section it skipped, for what follows the
// access (beginning it settles the repeats).
uint8_t Machine::AfterRepeatedRead(uint8_t value) {
    {
        std::lock_guard lock(mu_);
        if (nextEventAt_ <= now_) {
            RunTimedParts();
        }
    }
    if (InlineDeliveryDue()) {
        DeliverInline();
    }
    return value;
}

// Inside a section: the write (of `width` bytes, made by `access` on the device) and
// its counts.
template <typename Access>
inline void Machine::WriteInSection(uint8_t* base, uint32_t offset, uint32_t width, Access access,
                                    uint32_t value) {
    if (PciSpace::Window* m = Resolve(base, offset, width)) {
        access(*m->device, m->deviceOffset + offset);
        RecordAccess(true, static_cast<uint8_t>(width), *m, offset, value);
    }
    AfterAccess(options_.writeCost, true);
}

void Machine::KeptWrite8(uint8_t* base, uint32_t offset, uint8_t value) {
    bool deliver = false;
    {
        const SimLock::KeptSection section(mu_);
        WriteInSection(
            base, offset, 1, [value](Device& device, uint32_t at) { device.Write8(at, value); }, value);
        deliver = KeptDeliveryDue();
    }
    if (deliver) {
        DeliverInline();
    }
}

void Machine::Write8(uint8_t* base, uint32_t offset, uint8_t value) {
    if (KeeperPathHere()) [[likely]] {
        KeptWrite8(base, offset, value);
        return;
    }
    {
        std::lock_guard lock(mu_);
        WriteInSection(
            base, offset, 1, [value](Device& device, uint32_t at) { device.Write8(at, value); }, value);
    }
    if (InlineDeliveryDue()) {
        DeliverInline();
    }
}

// Inside a section: a 32-bit read and its counts.
inline uint32_t Machine::Read32InSection(uint8_t* base, uint32_t offset) {
    uint32_t value = 0xFFFFFFFF;
    if (PciSpace::Window* m = Resolve(base, offset, 4)) {
        value = m->device->Read32(m->deviceOffset + offset);
        RecordAccess(false, 4, *m, offset, value);
    }
    AfterAccess(options_.readCost, false);
    return value;
}

uint32_t Machine::KeptRead32(uint8_t* base, uint32_t offset) {
    uint32_t value = 0;
    bool deliver = false;
    {
        const SimLock::KeptSection section(mu_);
        value = Read32InSection(base, offset);
        deliver = KeptDeliveryDue();
    }
    if (deliver) {
        DeliverInline();
    }
    return value;
}

uint32_t Machine::Read32(uint8_t* base, uint32_t offset) {
    if (KeeperPathHere()) [[likely]] {
        return KeptRead32(base, offset);
    }
    uint32_t value = 0;
    {
        std::lock_guard lock(mu_);
        value = Read32InSection(base, offset);
    }
    if (InlineDeliveryDue()) {
        DeliverInline();
    }
    return value;
}

void Machine::KeptWrite32(uint8_t* base, uint32_t offset, uint32_t value) {
    bool deliver = false;
    {
        const SimLock::KeptSection section(mu_);
        WriteInSection(
            base, offset, 4, [value](Device& device, uint32_t at) { device.Write32(at, value); }, value);
        deliver = KeptDeliveryDue();
    }
    if (deliver) {
        DeliverInline();
    }
}

void Machine::Write32(uint8_t* base, uint32_t offset, uint32_t value) {
    if (KeeperPathHere()) [[likely]] {
        KeptWrite32(base, offset, value);
        return;
    }
    {
        std::lock_guard lock(mu_);
        WriteInSection(
            base, offset, 4, [value](Device& device, uint32_t at) { device.Write32(at, value); }, value);
    }
    if (InlineDeliveryDue()) {
        DeliverInline();
    }
}

// The keeper writes a block's bytes in one section, each counted, costing virtual time
// and meeting the events due as a byte written alone does; a byte after which the lines
// call for the routine ends the section, the routine runs inline, and the next byte
// begins another; so does another thread that wants the lock.
void Machine::WriteBlock(uint8_t* base, uint32_t offset, const uint8_t* source, uint32_t count) {
    uint32_t i = 0;
    while (i < count) {
        if (!KeeperPathHere()) {
            Write8(base, offset + i, source[i]);
            ++i;
            continue;
        }
        bool deliver = false;
        {
            const SimLock::KeptSection section(mu_);
            do {
                const uint8_t value = source[i];
                WriteInSection(
                    base, offset + i, 1, [value](Device& device, uint32_t at) { device.Write8(at, value); },
                    value);
                ++i;
                deliver = KeptDeliveryDue();
            } while (!deliver && i < count && !mu_.Wanted());
        }
        if (deliver) {
            DeliverInline();
        }
    }
}

// ---- Accounting ---------------------------------------------------------------------

const DeviceStats& Machine::Stats(const Device* device) {
    std::lock_guard lock(mu_);
    auto& stats = stats_[device];
    if (!stats) {
        stats = std::make_unique<DeviceStats>();
    }
    return *stats;
}

void Machine::ResetStats() {
    std::lock_guard lock(mu_);
    for (auto& [device, stats] : stats_) {
        *stats = DeviceStats{};
    }
    totalAccesses_ = 0;
}

void Machine::SetAccessLog(bool on) {
    std::lock_guard lock(mu_);
    logAccesses_ = on;
}

std::vector<Access> Machine::AccessLog() {
    std::lock_guard lock(mu_);
    return log_;
}

void Machine::ClearAccessLog() {
    std::lock_guard lock(mu_);
    log_.clear();
}

void Machine::SetBusFaultHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mu_);
    busFaultHandler_ = std::move(handler);
}

void Machine::BusFault(const std::string& message) {
    ++busFaults_;
    if (busFaultHandler_) {
        busFaultHandler_(message);
        return;
    }
    std::fprintf(stderr, "vorncan-sim: %s\n", message.c_str());
    std::abort();
}

}  // namespace sim
