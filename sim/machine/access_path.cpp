#include "sim/machine/machine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace sim {
namespace {

thread_local Process* currentProcess = nullptr;
thread_local bool inRoutine = false;

// Window bases handed out by Map: addresses that are never real memory, far apart,
// so the accessor can tell every window by its base.
constexpr uintptr_t FirstWindowBase = 0x7A00'0000'0000ULL;
constexpr uintptr_t WindowSpacing = 0x10'0000ULL;

// Builds with checks hold every count-kept interrupt line to what its functions say.
#ifdef NDEBUG
constexpr bool CheckedLines = false;
#else
constexpr bool CheckedLines = true;
#endif

constexpr uint32_t SlotKey(uint32_t bus, uint32_t device, uint32_t function) {
    return (bus << 8) | (device << 3) | function;
}

std::string Hex(uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

}  // namespace

uint32_t Device::Read32(uint32_t offset) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(Read8(offset + i)) << (8 * i);
    }
    return value;
}

void Device::Write32(uint32_t offset, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) {
        Write8(offset + i, static_cast<uint8_t>(value >> (8 * i)));
    }
}

uint64_t DeviceStats::TotalReads() const {
    uint64_t total = 0;
    for (const uint64_t n : reads) {
        total += n;
    }
    return total;
}

uint64_t DeviceStats::TotalWrites() const {
    uint64_t total = 0;
    for (const uint64_t n : writes) {
        total += n;
    }
    return total;
}

// ---- Machine ------------------------------------------------------------------------

Machine::Machine(MachineOptions options) : options_(options) {
    mu_.OnSettle(&Machine::SettleRepeats, this);
}

Machine::~Machine() {
    StopInterruptThread();
    // Functions may outlive the machine: they leave its lines.
    for (auto& [key, fn] : slots_) {
        fn->ConnectLine(nullptr);
    }
    for (auto& process : processes_) {
        process->Terminate();
        if (process->thread_.joinable()) {
            process->thread_.join();
        }
    }
    Machine* self = this;
    current_.compare_exchange_strong(self, nullptr);
}

void Machine::MakeCurrent() {
    current_.store(this);
}

void Machine::SetAccessCost(Nanos read, Nanos write) {
    std::lock_guard lock(mu_);
    options_.readCost = read;
    options_.writeCost = write;
}

void Machine::SetBusCount(uint32_t count) {
    std::lock_guard lock(mu_);
    options_.busCount = count;
}

void Machine::Plug(uint32_t bus, uint32_t device, uint32_t function, std::shared_ptr<PciFunction> fn) {
    std::lock_guard lock(mu_);
    std::shared_ptr<PciFunction>& slot = slots_[SlotKey(bus, device, function)];
    if (slot) {
        slot->ConnectLine(nullptr);
    }
    slot = std::move(fn);
    if (slot) {
        slot->ConnectLine(&LineOf(bus, slot->InterruptLine()));
    }
    ++slotsVersion_;
    linesDirty_ = true;
    if (bus >= options_.busCount) {
        options_.busCount = bus + 1;
    }
}

PciFunction* Machine::FunctionAt(uint32_t bus, uint32_t device, uint32_t function) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(SlotKey(bus, device, function));
    return it == slots_.end() ? nullptr : it->second.get();
}

uint32_t Machine::ReadConfig(uint32_t bus, uint32_t slot, void* buffer, uint32_t offset, uint32_t length) {
    std::lock_guard lock(mu_);
    ++configReads_;
    if (bus >= options_.busCount || (faults_.configReadFailsAtBus && *faults_.configReadFailsAtBus == bus)) {
        return 0;
    }
    const uint32_t device = slot & 0x1F;
    const uint32_t function = (slot >> 5) & 0x7;
    auto* bytes = static_cast<uint8_t*>(buffer);
    auto it = slots_.find(SlotKey(bus, device, function));
    if (it == slots_.end()) {
        // An empty slot answers all ones.
        std::fill(bytes, bytes + length, uint8_t{0xFF});
    } else {
        it->second->ReadConfig(offset, bytes, length);
    }
    return length;
}

// ---- Time ---------------------------------------------------------------------------

Nanos Machine::Now() {
    std::lock_guard lock(mu_);
    return now_;
}

void Machine::Advance(Nanos delta) {
    // Time moves from event to event, and an interrupt that an event raises is taken
    // before the next event runs, as it would be on the board.
    Nanos target = 0;
    {
        std::lock_guard lock(mu_);
        target = now_ + delta;
    }
    for (;;) {
        bool done = false;
        {
            std::lock_guard lock(mu_);
            if (nextEventAt_ > target || now_ >= target) {
                now_ = std::max(now_, target);
                RunTimedParts();
                done = true;
            } else {
                now_ = std::max(now_, nextEventAt_);
                RunTimedParts();
            }
        }
        if (options_.delivery == InterruptDelivery::Inline) {
            DeliverInline();
        }
        if (done) {
            return;
        }
    }
}

void Machine::Sleep(Nanos delta) {
    if (delta != 0) {
        Advance(delta);
    }
    if (options_.delivery == InterruptDelivery::Thread) {
        mu_.YieldCore();
    }
}

void Machine::AdvanceTo(Nanos when) {
    Nanos delta = 0;
    {
        std::lock_guard lock(mu_);
        delta = when > now_ ? when - now_ : 0;
    }
    Advance(delta);
}

void Machine::AddTimedPart(TimedPart* part) {
    std::lock_guard lock(mu_);
    if (part->scheduleId_ != TimedPart::NotScheduled) {
        return;
    }
    const auto id = static_cast<uint32_t>(partById_.size());
    part->scheduleId_ = id;
    partById_.push_back(part);
    slotOfPart_.push_back(static_cast<uint32_t>(timedParts_.size()));
    timedParts_.push_back(TimedEntry{part->NextEventAt(), id});
    Reschedule();
}

void Machine::RemoveTimedPart(TimedPart* part) {
    std::lock_guard lock(mu_);
    const uint32_t id = part->scheduleId_;
    if (id < partById_.size() && partById_[id] == part) {
        part->scheduleId_ = TimedPart::NotScheduled;
        partById_[id] = nullptr;
        const uint32_t at = slotOfPart_[id];
        const TimedEntry last = timedParts_.back();
        timedParts_.pop_back();
        if (at < timedParts_.size()) {
            SetEntry(at, last);
            PlaceEntry(at);
        }
    }
    Reschedule();
}

// Moves the entry at `at` up or down to where its time puts it.
void Machine::PlaceEntry(size_t at) {
    const TimedEntry entry = timedParts_[at];
    const size_t from = at;
    while (at > 0) {
        const size_t parent = (at - 1) / 2;
        if (!Earlier(entry, timedParts_[parent])) {
            break;
        }
        SetEntry(at, timedParts_[parent]);
        at = parent;
    }
    if (at == from) {
        const size_t count = timedParts_.size();
        for (;;) {
            size_t child = 2 * at + 1;
            if (child >= count) {
                break;
            }
            if (child + 1 < count && Earlier(timedParts_[child + 1], timedParts_[child])) {
                ++child;
            }
            if (!Earlier(timedParts_[child], entry)) {
                break;
            }
            SetEntry(at, timedParts_[child]);
            at = child;
        }
    }
    SetEntry(at, entry);
}

void Machine::NextEventFromEntries() {
    nextEventAt_ = timedParts_.empty() ? UINT64_MAX : timedParts_.front().next;
    linesDirty_ = true;
}

void Machine::Reschedule(TimedPart* part) {
    const uint32_t id = part->scheduleId_;
    if (id < partById_.size() && partById_[id] == part) {
        const uint32_t at = slotOfPart_[id];
        const Nanos next = part->NextEventAt();
        if (timedParts_[at].next != next) {
            timedParts_[at].next = next;
            PlaceEntry(at);
        }
    }
    NextEventFromEntries();
}

void Machine::Reschedule() {
    for (TimedEntry& entry : timedParts_) {
        entry.next = partById_[entry.id]->NextEventAt();
    }
    // A sorted array is a heap.
    std::sort(timedParts_.begin(), timedParts_.end(), Earlier);
    for (size_t at = 0; at < timedParts_.size(); ++at) {
        slotOfPart_[timedParts_[at].id] = static_cast<uint32_t>(at);
    }
    NextEventFromEntries();
}

void Machine::RunTimedParts() {
    if (runningParts_) {
        return;
    }
    runningParts_ = true;
    mu_.MarkChange();  // events change the devices' state
    // The earliest part first, each run up to now; parts due at the same time in the
    // order they were added. A part may add or remove parts while it runs.
    while (!timedParts_.empty() && timedParts_.front().next <= now_) {
        const uint32_t id = timedParts_.front().id;
        TimedPart* part = partById_[id];
        part->RunUntil(now_);
        if (partById_[id] == part) {
            const uint32_t at = slotOfPart_[id];
            timedParts_[at].next = part->NextEventAt();
            PlaceEntry(at);
        }
    }
    NextEventFromEntries();
    runningParts_ = false;
    linesDirty_ = true;
    if (options_.delivery == InterruptDelivery::Thread) {
        interruptCv_.notify_all();
    }
}

// After an access: whether the lines may call for a routine to run inline here. The
// routine's own accesses never run it again.
inline bool Machine::InlineDeliveryDue() const {
    return options_.delivery == InterruptDelivery::Inline && linesDirty_.load(std::memory_order_relaxed) &&
           !inRoutine;
}

// Inline: every register access ends here.
inline void Machine::AfterAccess(Nanos cost, bool write) {
    now_ += cost;
    if (nextEventAt_ <= now_) {
        RunTimedParts();
    }
    if (write) {
        linesDirty_ = true;
        if (options_.delivery == InterruptDelivery::Thread) {
            interruptCv_.notify_all();
        }
    }
}

// ---- Register windows ---------------------------------------------------------------

// Nearly every access goes through the window of the access before (a polling loop,
// a frame read byte by byte), so that one is tested first, inline; any other base,
// and every fault, takes the lookup below.
inline Machine::Mapping* Machine::Resolve(uint8_t* base, uint32_t offset, uint32_t width) {
    Mapping* hit = lastHit_;
    if (hit != nullptr && hit->base == reinterpret_cast<uintptr_t>(base) && hit->live &&
        static_cast<uint64_t>(offset) + width <= hit->length && hit->device != nullptr) [[likely]] {
        return hit;
    }
    return ResolveSlow(base, offset, width);
}

Machine::Mapping* Machine::ResolveSlow(uint8_t* base, uint32_t offset, uint32_t width) {
    const auto key = reinterpret_cast<uintptr_t>(base);
    // Map hands out the n-th window at FirstWindowBase + n * WindowSpacing, so a base
    // names its mapping's index: no search, however many boards and windows there are.
    Mapping* hit = nullptr;
    if (key >= FirstWindowBase && (key - FirstWindowBase) % WindowSpacing == 0) {
        const uintptr_t index = (key - FirstWindowBase) / WindowSpacing;
        if (index < mappings_.size()) {
            hit = &mappings_[index];
        }
    }
    if (hit == nullptr || !hit->live) {
        BusFault("bus fault: access at offset " + Hex(offset) + " through window base " + Hex(key) +
                 (hit == nullptr ? ", which was never mapped" : ", which is no longer mapped"));
        return nullptr;
    }
    if (static_cast<uint64_t>(offset) + width > hit->length) {
        BusFault("bus fault: offset " + Hex(offset) + " lies beyond the " + std::to_string(hit->length) +
                 "-byte window at bus address " + Hex(hit->address));
        return nullptr;
    }
    lastHit_ = hit;
    if (hit->device == nullptr) {
        BusFault("bus fault: no device answers at bus address " + Hex(hit->address + offset));
        return nullptr;
    }
    return hit;
}

// Inline: the counts of every access; the log, when on, out of line.
inline void Machine::RecordAccess(bool write, uint8_t width, Mapping& m, uint32_t offset, uint32_t value) {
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

uint8_t Machine::Read8Slow(uint8_t* base, uint32_t offset, Machine& machine) {
    SimLock& lock = machine.mu_;
    if (lock.KeptIdleHere() && !lock.Wanted() && lock.UnsectionedAllowed() &&
        machine.pure_.base == reinterpret_cast<uintptr_t>(base) && machine.pure_.offset == offset) {
        ++lock.Unsectioned();  // the repeat that reaches the next event
        return machine.AfterRepeatedRead(machine.pure_.value);
    }
    return machine.Read8Section(base, offset);
}

uint8_t Machine::Read8Section(uint8_t* base, uint32_t offset) {
    uint8_t value = 0xFF;
    {
        std::lock_guard lock(mu_);
        if (Mapping* m = Resolve(base, offset, 1)) {
            const uint32_t at = m->deviceOffset + offset;
            value = m->device->Read8(at);
            RecordAccess(false, 1, *m, offset, value);
            pure_.sections = PureRead::Nothing;
            if (!logAccesses_ && at < DeviceStats::Offsets && m->device->ReadIsPure(at)) {
                pure_ = PureRead{m->base, offset, value, mu_.Sections(), &m->stats->reads[at]};
            }
        }
        AfterAccess(options_.readCost, false);
        if (pure_.sections == mu_.Sections()) {  // no event ran since it was taken
            mu_.AllowUnsectioned(RepeatDue());
        }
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

void Machine::Write8(uint8_t* base, uint32_t offset, uint8_t value) {
    {
        std::lock_guard lock(mu_);
        if (Mapping* m = Resolve(base, offset, 1)) {
            m->device->Write8(m->deviceOffset + offset, value);
            RecordAccess(true, 1, *m, offset, value);
        }
        AfterAccess(options_.writeCost, true);
    }
    if (InlineDeliveryDue()) {
        DeliverInline();
    }
}

uint32_t Machine::Read32(uint8_t* base, uint32_t offset) {
    uint32_t value = 0xFFFFFFFF;
    {
        std::lock_guard lock(mu_);
        if (Mapping* m = Resolve(base, offset, 4)) {
            value = m->device->Read32(m->deviceOffset + offset);
            RecordAccess(false, 4, *m, offset, value);
        }
        AfterAccess(options_.readCost, false);
    }
    if (InlineDeliveryDue()) {
        DeliverInline();
    }
    return value;
}

void Machine::Write32(uint8_t* base, uint32_t offset, uint32_t value) {
    {
        std::lock_guard lock(mu_);
        if (Mapping* m = Resolve(base, offset, 4)) {
            m->device->Write32(m->deviceOffset + offset, value);
            RecordAccess(true, 4, *m, offset, value);
        }
        AfterAccess(options_.writeCost, true);
    }
    if (InlineDeliveryDue()) {
        DeliverInline();
    }
}

void Machine::WriteBlock(uint8_t* base, uint32_t offset, const uint8_t* source, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        Write8(base, offset + i, source[i]);
    }
}

int32_t Machine::Translate(uint64_t busAddress, uint32_t* addressSpace, uint64_t* translated) {
    std::lock_guard lock(mu_);
    if (faults_.translateFails.count(busAddress) != 0) {
        return 0;
    }
    // The address space passed in says where the address lies: 0 memory, 1 I/O; no
    // other value names a space. Bus and translated addresses are the same on this
    // machine. Memory asked for comes back as the space of whatever decodes the
    // address (memory when nothing does); I/O asked for translates only an address
    // that an I/O BAR decodes, so a memory window asked for in I/O space fails.
    const uint32_t asked = *addressSpace;
    if (asked != MemorySpace && asked != IoSpace) {
        return 0;
    }
    bool io = false;
    bool decoded = false;
    for (auto& [key, fn] : slots_) {
        uint32_t inside = 0;
        bool ioSpace = false;
        if (fn->Decode(busAddress, inside, ioSpace) != nullptr) {
            io = ioSpace;
            decoded = true;
            break;
        }
    }
    if (asked == IoSpace && !(decoded && io)) {
        return 0;
    }
    *addressSpace = io ? IoSpace : MemorySpace;
    *translated = busAddress;
    return 1;
}

void* Machine::Map(uint64_t translated, uint32_t length, uint32_t cacheType) {
    std::lock_guard lock(mu_);
    if (faults_.mapFails.count(translated) != 0 || length == 0) {
        return nullptr;
    }
    Mapping m{};
    m.base = FirstWindowBase + WindowSpacing * mappings_.size();
    m.address = translated;
    m.length = length;
    m.live = true;
    for (auto& [key, fn] : slots_) {
        uint32_t inside = 0;
        bool ioSpace = false;
        if (Device* device = fn->Decode(translated, inside, ioSpace)) {
            m.device = device;
            m.deviceOffset = inside;
            break;
        }
    }
    // Device registers mapped through a cache would read stale values and see writes
    // late or merged: a register window must be mapped not cached.
    if (m.device != nullptr && cacheType != NotCached) {
        BusFault("bus fault: register window at bus address " + Hex(translated) + " mapped with cache type " +
                 std::to_string(cacheType) + "; device registers are mapped not cached (0)");
        return nullptr;
    }
    auto& stats = stats_[m.device];
    if (!stats) {
        stats = std::make_unique<DeviceStats>();
    }
    m.stats = stats.get();
    lastHit_ = nullptr;
    mappings_.push_back(m);
    // A window base is a token the accessors look up, never dereferenced.
    return reinterpret_cast<void*>(m.base);  // NOLINT(performance-no-int-to-ptr)
}

int32_t Machine::Unmap(void* base) {
    std::lock_guard lock(mu_);
    const auto key = reinterpret_cast<uintptr_t>(base);
    for (Mapping& m : mappings_) {
        if (m.base == key && m.live) {
            if (faults_.unmapFails.count(m.address) != 0) {
                return 0;
            }
            m.live = false;
            return 1;
        }
    }
    return 0;
}

std::vector<Machine::MappingInfo> Machine::Mappings() {
    std::lock_guard lock(mu_);
    std::vector<MappingInfo> out;
    for (const Mapping& m : mappings_) {
        out.push_back(MappingInfo{m.address, m.length, m.live});
    }
    return out;
}

uint32_t Machine::LiveMappings() {
    std::lock_guard lock(mu_);
    return static_cast<uint32_t>(
        std::count_if(mappings_.begin(), mappings_.end(), [](const Mapping& m) { return m.live; }));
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

// ---- Interrupts ---------------------------------------------------------------------

RtHandle Machine::Attach(RtInterruptRoutine routine, void* context, uint32_t bus, uint32_t level) {
    {
        std::lock_guard lock(mu_);
        if (faults_.attachRefused || routine == nullptr) {
            return nullptr;
        }
        attachments_.push_back(std::make_unique<Attachment>(
            Attachment{routine, context, bus, level, true, &LineOf(bus, level), {}, UINT64_MAX}));
        linesDirty_ = true;
        if (options_.delivery == InterruptDelivery::Thread && !interruptThread_.joinable()) {
            stopInterruptThread_ = false;
            interruptThread_ = std::thread([this] { InterruptThreadMain(); });
        }
    }
    if (options_.delivery == InterruptDelivery::Inline) {
        DeliverInline();
    } else {
        interruptCv_.notify_all();
    }
    std::lock_guard lock(mu_);
    return attachments_.back().get();
}

int32_t Machine::Release(RtHandle handle) {
    std::lock_guard lock(mu_);
    if (faults_.releaseRefused) {
        return 0;
    }
    for (auto& attachment : attachments_) {
        if (attachment.get() == handle && attachment->live) {
            attachment->live = false;
            return 1;
        }
    }
    return 0;
}

uint32_t Machine::LiveAttachments() {
    std::lock_guard lock(mu_);
    return static_cast<uint32_t>(
        std::count_if(attachments_.begin(), attachments_.end(), [](const auto& a) { return a->live; }));
}

InterruptLineState& Machine::LineOf(uint32_t bus, uint32_t level) {
    InterruptLineState& line = lines_[(bus << 8) | (level & 0xFF)];
    line.sources = &lineSources_;
    return line;
}

// A line whose functions all report their changes is asserted while its count is not
// zero: one look, however many boards there are. A function that must be asked puts
// its line back to asking every function on it, in slot order, as it always was.
bool Machine::LineAsserted(Attachment& attachment) {
    if (!attachment.live) {
        return false;
    }
    const InterruptLineState& line = *attachment.line;
    if (line.polled != 0) [[unlikely]] {
        return LineAskedAsserted(attachment);
    }
#ifndef NDEBUG
    // Builds with checks ask every function as well: a count that disagrees with the
    // chips is a change some chip did not report.
    if (LineAskedAsserted(attachment) != (line.asserting != 0)) {
        std::fprintf(stderr,
                     "vorncan-sim: interrupt line %u of bus %u counts %u asserting sources, "
                     "but its functions say otherwise\n",
                     attachment.level, attachment.bus, line.asserting);
        std::abort();
    }
#endif
    return line.asserting != 0;
}

bool Machine::LineAskedAsserted(Attachment& attachment) {
    if (attachment.slotsVersion != slotsVersion_) {
        attachment.onLine.clear();
        for (auto& [key, fn] : slots_) {
            if ((key >> 8) == attachment.bus && fn->InterruptLine() == attachment.level) {
                attachment.onLine.push_back(fn.get());
            }
        }
        attachment.slotsVersion = slotsVersion_;
    }
    for (PciFunction* fn : attachment.onLine) {
        if (fn->InterruptAsserted()) {
            return true;
        }
    }
    return false;
}

const Machine::Attachment* Machine::NextAsserted() {
    // Routines attached to asserted lines take turns, so boards that share a line are
    // all served, each by its own routine, as the platform calls every routine of a line.
    if (lineSources_ == 0 && !CheckedLines) {
        return nullptr;  // no function asserts a line, and none is to be asked
    }
    const size_t count = attachments_.size();
    for (size_t step = 0; step < count; ++step) {
        const size_t at = (nextAttachment_ + step) % count;
        if (LineAsserted(*attachments_[at])) {
            nextAttachment_ = at + 1;
            return attachments_[at].get();
        }
    }
    return nullptr;
}

void Machine::PollInterrupts() {
    {
        std::lock_guard lock(mu_);
        linesDirty_ = true;
    }
    if (options_.delivery == InterruptDelivery::Inline) {
        DeliverInline();
    } else {
        interruptCv_.notify_all();
    }
}

bool Machine::InterruptPending() {
    if (!linesDirty_.load(std::memory_order_relaxed)) {
        return false;
    }
    std::lock_guard lock(mu_);
    for (const auto& attachment : attachments_) {
        if ((lineSources_ != 0 || CheckedLines) && LineAsserted(*attachment)) {
            return true;
        }
    }
    linesDirty_ = false;
    return false;
}

bool Machine::TakeInterrupt(RtInterruptRoutine& routine, void*& context) {
    std::lock_guard lock(mu_);
    const Attachment* next = NextAsserted();
    if (next == nullptr) {
        linesDirty_ = false;
        return false;
    }
    routine = next->routine;
    context = next->context;
    interruptCalls_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

Nanos Machine::NextEventAt() {
    std::lock_guard lock(mu_);
    return nextEventAt_;
}

void Machine::DeliverInline() {
    // The routine's own accesses come back here; it is never nested in itself.
    if (inRoutine) {
        return;
    }
    constexpr uint32_t StormLimit = 1'000'000;
    for (uint32_t calls = 0;; ++calls) {
        RtInterruptRoutine routine = nullptr;
        void* context = nullptr;
        {
            std::lock_guard lock(mu_);
            if (!linesDirty_) {
                return;
            }
            if (const Attachment* next = NextAsserted()) {
                routine = next->routine;
                context = next->context;
            }
            if (routine == nullptr) {
                linesDirty_ = false;
                return;
            }
            if (calls == StormLimit) {
                BusFault("interrupt storm: the line stayed asserted through " + std::to_string(StormLimit) +
                         " routine calls");
                linesDirty_ = false;
                return;
            }
            interruptCalls_.fetch_add(1, std::memory_order_relaxed);
        }
        inRoutine = true;
        routine(context);
        inRoutine = false;
    }
}

void Machine::InterruptThreadMain() {
    std::unique_lock lock(mu_);
    while (!stopInterruptThread_) {
        RtInterruptRoutine routine = nullptr;
        void* context = nullptr;
        if (const Attachment* next = NextAsserted()) {
            routine = next->routine;
            context = next->context;
        }
        if (routine == nullptr) {
            linesDirty_ = false;
            interruptCv_.wait(lock, [this] { return stopInterruptThread_ || linesDirty_; });
            continue;
        }
        interruptCalls_.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        inRoutine = true;
        routine(context);
        inRoutine = false;
        std::this_thread::yield();
        lock.lock();
    }
}

void Machine::StopInterruptThread() {
    {
        std::lock_guard lock(mu_);
        stopInterruptThread_ = true;
    }
    interruptCv_.notify_all();
    if (interruptThread_.joinable()) {
        interruptThread_.join();
    }
}

// ---- Console ------------------------------------------------------------------------

void Machine::Print(const std::string& text) {
    std::function<void(const std::string&)> echo;
    {
        std::lock_guard lock(consoleMu_);
        console_ += text;
        echo = consoleEcho_;
    }
    if (echo) {
        echo(text);
    }
}

std::string Machine::Console() {
    std::lock_guard lock(consoleMu_);
    return console_;
}

void Machine::ClearConsole() {
    std::lock_guard lock(consoleMu_);
    console_.clear();
}

void Machine::SetConsoleEcho(std::function<void(const std::string&)> echo) {
    std::lock_guard lock(consoleMu_);
    consoleEcho_ = std::move(echo);
}

// ---- Processes ----------------------------------------------------------------------

std::shared_ptr<Process> Machine::StartProcess(const std::string& name, Process::Entry entry) {
    std::shared_ptr<Process> process(new Process(*this, name, entry));
    {
        std::lock_guard lock(mu_);
        processes_.push_back(process);
    }
    process->thread_ = std::thread([p = process.get()] { p->Run(); });
    return process;
}

Process* Machine::CurrentProcess() {
    return currentProcess;
}

Process::Process(Machine& machine, std::string name, Entry entry)
    : name_(std::move(name)), entry_(entry), machine_(machine) {}

void Process::Run() {
    currentProcess = this;
    {
        std::lock_guard lock(mu_);
        state_ = State::Running;
    }
    // The main thread drives the machine from here on: it keeps the machine lock
    // between its register accesses, until it parks or ends. With an interrupt thread
    // it does not: that thread would have to ask for the lock and wait for the end of
    // a section on every frame, and the main thread would hand it over each time.
    if (machine_.Options().delivery == InterruptDelivery::Inline) {
        machine_.Lock().StartKeeping();
    }
    // ExitProcess (and a termination of a parked main thread) jumps back here. The
    // frames it leaves hold nothing that needs destroying: the process entries and
    // mains are plain C-style code.
    if (setjmp(exitJump_) == 0) {
        const int32_t result = entry_(1, nullptr);
        if (start_ != nullptr) {
            start_(1, nullptr);
        }
        std::lock_guard lock(mu_);
        if (!exitCode_) {
            exitCode_ = static_cast<uint32_t>(result);
        }
    }
    machine_.Lock().StopKeeping();
    {
        std::lock_guard lock(mu_);
        state_ = State::Exited;
    }
    cv_.notify_all();
    currentProcess = nullptr;
}

Process::State Process::GetState() {
    std::lock_guard lock(mu_);
    return state_;
}

std::optional<uint32_t> Process::ExitCode() {
    std::lock_guard lock(mu_);
    return exitCode_;
}

Process::State Process::WaitSettled() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return state_ == State::Suspended || state_ == State::Exited; });
    return state_;
}

uint32_t Process::WaitExit() {
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return state_ == State::Exited; });
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    return exitCode_.value_or(0);
}

void Process::Resume() {
    {
        std::lock_guard lock(mu_);
        resume_ = true;
    }
    cv_.notify_all();
}

void Process::Terminate() {
    {
        std::lock_guard lock(mu_);
        terminate_ = true;
    }
    cv_.notify_all();
}

void Process::Stop(uint32_t code) {
    {
        std::lock_guard lock(mu_);
        stopCode_ = code;
        terminate_ = true;
    }
    stop_.store(true, std::memory_order_release);
    machine_.stopPending_.store(true, std::memory_order_release);
    // A process that keeps the machine lock meets its stop point at its next access.
    machine_.mu_.AskAttention();
    cv_.notify_all();
}

// Entry points used by the host platform (host_platform.cpp).
struct ProcessAccess {
    static void Attach(Process& p, RtssStartRoutine start) { p.start_ = start; }

    // Parks the calling main thread until it is resumed (returns) or terminated (the
    // process ends where it stands).
    static void Suspend(Process& p) {
        bool terminated = false;
        p.machine_.Lock().StopKeeping();
        {
            std::unique_lock lock(p.mu_);
            p.state_ = Process::State::Suspended;
            p.cv_.notify_all();
            p.cv_.wait(lock, [&p] { return p.resume_ || p.terminate_; });
            terminated = p.terminate_;
            p.resume_ = false;
            p.state_ = Process::State::Running;
        }
        if (terminated) {
            Exit(p, p.stop_.load(std::memory_order_acquire) ? p.stopCode_ : 1);
        }
        if (p.machine_.Options().delivery == InterruptDelivery::Inline) {
            p.machine_.Lock().StartKeeping();
        }
    }

    static void StopPoint(Process& p, const SimLock& lock) {
        // Inside the machine (an inline interrupt routine's accesses) the jump would
        // leave the lock taken.
        if (p.stop_.load(std::memory_order_acquire) && !lock.HeldByMe()) {
            uint32_t code = 0;
            {
                std::lock_guard guard(p.mu_);
                code = p.stopCode_;
            }
            Exit(p, code);
        }
    }

    [[noreturn]] static void Exit(Process& p, uint32_t code) {
        {
            std::lock_guard lock(p.mu_);
            if (!p.exitCode_) {
                p.exitCode_ = code;
            }
        }
        std::longjmp(p.exitJump_, 1);
    }
};

void Machine::StopPoint() {
    if (currentProcess != nullptr && &currentProcess->machine_ == this) {
        ProcessAccess::StopPoint(*currentProcess, mu_);
    }
}

void ProcessAttach(Process& p, RtssStartRoutine start);
void ProcessSuspend(Process& p);
[[noreturn]] void ProcessExit(Process& p, uint32_t code);
void ProcessAttach(Process& p, RtssStartRoutine start) {
    ProcessAccess::Attach(p, start);
}
void ProcessSuspend(Process& p) {
    ProcessAccess::Suspend(p);
}
void ProcessExit(Process& p, uint32_t code) {
    ProcessAccess::Exit(p, code);
}

CurrentMachine::CurrentMachine(Machine& machine) : previous_(Machine::Current()) {
    machine.MakeCurrent();
}
CurrentMachine::~CurrentMachine() {
    Machine::current_.store(previous_);
}

}  // namespace sim
