// The simulated real-time machine: a front over its PCI space (configuration space,
// bus-address translation and register windows), one virtual clock and its schedule,
// interrupt lines and delivery, the console and processes, and the access path that
// register accesses take. The host implementation of platform/ routes every platform
// call and register access to the current Machine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtx.h"
#include "sim/machine/access_path.h"
#include "sim/machine/device.h"
#include "sim/machine/event_heap.h"
#include "sim/machine/interrupt_lines.h"
#include "sim/machine/pci_space.h"
#include "sim/machine/processes.h"

namespace sim {

// The most one RtPrintf call prints: the rest of its text is cut off, never built.
inline constexpr size_t PrintfCap = 16 * 1024;

enum class InterruptDelivery {
    Inline,  // the routine runs at the access or bus event that raised the line (deterministic)
    Thread,  // the routine runs on a real interrupt thread
    // The machine calls no routine: whoever executes the routines (an emulated
    // processor) asks TakeInterrupt between its instructions. Routine and context are
    // then that executor's values, kept and handed back untouched.
    Taken,
};

struct MachineOptions {
    Nanos readCost = 500;   // one register read through the bridge
    Nanos writeCost = 150;  // one posted register write
    InterruptDelivery delivery = InterruptDelivery::Inline;
    uint32_t busCount = 1;  // PCI buses 0..busCount-1 exist
    // Virtual time a read of the platform clock takes. 0 (the default): reading the
    // clock takes none, so a loop that only reads the clock never sees it move; a
    // harness whose code waits on the clock with nothing else running sets this.
    Nanos clockReadCost = 0;
};

// One register access, as the access log records it.
struct Access {
    bool write;
    uint8_t width;  // 1 or 4 bytes
    const Device* device;
    uint32_t offset;  // inside the device
    uint32_t value;
    Nanos at;
};

// Reads and writes of one device, per offset.
struct DeviceStats {
    static constexpr uint32_t Offsets = 512;
    uint64_t reads[Offsets] = {};
    uint64_t writes[Offsets] = {};
    uint64_t TotalReads() const;
    uint64_t TotalWrites() const;
};

// Faults switched on by tests.
struct MachineFaults {
    std::optional<uint32_t> configReadFailsAtBus;  // RtGetBusDataByOffset returns 0 for this bus
    std::set<uint64_t> translateFails;             // bus addresses whose translation fails
    std::set<uint64_t> mapFails;                   // translated addresses whose mapping fails
    std::set<uint64_t> unmapFails;                 // translated addresses whose unmapping fails
    bool attachRefused = false;
    bool releaseRefused = false;
};

class Machine {
  public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine that platform calls reach; one at a time. Inline: every register
    // access asks for it.
    static Machine* Current() { return current_.load(); }
    void MakeCurrent();

    const MachineOptions& Options() const { return options_; }
    void SetAccessCost(Nanos read, Nanos write);

    // ---- PCI ----------------------------------------------------------------------
    void SetBusCount(uint32_t count);
    void Plug(uint32_t bus, uint32_t device, uint32_t function, std::shared_ptr<PciFunction> fn);
    PciFunction* FunctionAt(uint32_t bus, uint32_t device, uint32_t function);
    MachineFaults& Faults() { return faults_; }
    uint64_t ConfigReads() const { return pci_.ConfigReads(); }
    // Numbers the boards placed in this machine, for their default BARs.
    uint32_t TakeBoardIndex() { return pci_.TakeBoardIndex(); }

    // ---- Time ---------------------------------------------------------------------
    // The keeper between its sections reads the clock as its last section left it,
    // without a section, once nothing it did without one is left to settle.
    Nanos Now() {
        if (KeeperPathHere() && mu_.AccessesWithoutSection() == 0) [[likely]] {
            return now_;
        }
        return NowInSection();
    }
    // The platform clock as a program reads it: Now(), after the clock read's cost.
    Nanos ReadClock();
    // Moves virtual time on, running every bus event due meanwhile.
    void Advance(Nanos delta);
    void AdvanceTo(Nanos when);
    // The calling thread sleeps: virtual time moves on by `delta` (nothing for 0).
    // Only with the interrupt routine on a thread of its own does the host thread
    // give up its core, so that the routine can run, as it would preempt the sleeper
    // on the target; otherwise nothing else is waiting to run in virtual time, and the
    // run does not depend on what else the host is busy with.
    void Sleep(Nanos delta);
    void AddTimedPart(TimedPart* part);
    void RemoveTimedPart(TimedPart* part);
    // Called (under the machine lock) by a timed part whose next event changed; the
    // machine asks that part alone. Without a part, every part is asked.
    void Reschedule(TimedPart* part);
    void Reschedule();
    // The machine lock: parts that are driven from outside the platform calls
    // (tests, the runner) take it around their own state changes.
    SimLock& Lock() { return mu_; }

    // ---- Register windows ---------------------------------------------------------
    // The register accesses of the platform's accessors, each counted and costing
    // virtual time; bus events that fall due run, and raised interrupt lines are
    // served, before the access returns.
    uint8_t Read8(uint8_t* base, uint32_t offset);
    // For an executor that knows its code repeats the read at hand `count` times with
    // nothing in between (an emulated status poll), on the keeper's path: whether that
    // read would repeat the last pure read (nothing taken), the value it reads then, and
    // up to `count` of them taken at once, each as a single repeat is taken; how many it
    // took.
    bool RepeatsLastRead(uint8_t* base, uint32_t offset) const {
        return KeeperPathHere() && pure_.base == reinterpret_cast<uintptr_t>(base) &&
               pure_.offset == offset && mu_.AccessesWithoutSectionAllowed();
    }
    uint8_t RepeatedValue() const { return pure_.value; }
    uint64_t TakeRepeatedReads(uint8_t* base, uint32_t offset, uint64_t count) {
        return RepeatsLastRead(base, offset) ? mu_.TakeAccessesWithoutSection(count) : 0;
    }
    void Write8(uint8_t* base, uint32_t offset, uint8_t value);
    uint32_t Read32(uint8_t* base, uint32_t offset);
    void Write32(uint8_t* base, uint32_t offset, uint32_t value);
    void WriteBlock(uint8_t* base, uint32_t offset, const uint8_t* source, uint32_t count);

    // The keeper's path. A thread that keeps the machine lock (SimLock::StartKeeping)
    // and finds it wanted by no other thread (KeeperPathHere) makes its accesses here,
    // with the same counts, virtual time, bus events and interrupt delivery as above,
    // but without taking the lock or looking for a stop: a stop asked for marks the
    // lock wanted for good, so the keeper's next access takes the path above, where the
    // stop is met. Read8 and the others take this path themselves; the platform's
    // accessors ask KeeperPathHere first and leave their stop check out of line.
    bool KeeperPathHere() const { return mu_.CallerKeepsBetweenSections() && !mu_.Wanted(); }
    // A read that repeats the last pure read with nothing in between needs no section
    // at all (SimLock's accesses without a section).
    uint8_t KeptRead8(uint8_t* base, uint32_t offset);
    void KeptWrite8(uint8_t* base, uint32_t offset, uint8_t value);
    uint32_t KeptRead32(uint8_t* base, uint32_t offset);
    void KeptWrite32(uint8_t* base, uint32_t offset, uint32_t value);

    // Platform side of translation and mapping. Address spaces: 0 memory, 1 I/O;
    // cache types: 0 not cached, anything else some form of caching.
    static constexpr uint32_t MemorySpace = PciSpace::MemorySpace;
    static constexpr uint32_t IoSpace = PciSpace::IoSpace;
    static constexpr uint32_t NotCached = PciSpace::NotCached;
    int32_t Translate(uint64_t busAddress, uint32_t* addressSpace, uint64_t* translated);
    void* Map(uint64_t translated, uint32_t length, uint32_t cacheType);
    int32_t Unmap(void* base);
    uint32_t ReadConfig(uint32_t bus, uint32_t slot, void* buffer, uint32_t offset, uint32_t length);

    using MappingInfo = PciSpace::WindowInfo;
    std::vector<MappingInfo> Mappings();
    uint32_t LiveMappings();

    // ---- Accounting ---------------------------------------------------------------
    const DeviceStats& Stats(const Device* device);
    uint64_t TotalAccesses();
    void ResetStats();
    void SetAccessLog(bool on);
    std::vector<Access> AccessLog();
    void ClearAccessLog();

    // ---- Bus faults ---------------------------------------------------------------
    // An access through a base that is not mapped now, or beyond its window. The
    // handler is called with a message naming the base and offset; by default the
    // message is printed and the process aborts.
    void SetBusFaultHandler(std::function<void(const std::string&)> handler);
    uint64_t BusFaults() const { return busFaults_; }

    // ---- Interrupts ---------------------------------------------------------------
    RtHandle Attach(RtInterruptRoutine routine, void* context, uint32_t bus, uint32_t level);
    int32_t Release(RtHandle handle);
    uint32_t LiveAttachments();
    uint64_t InterruptCalls() const { return lines_.Calls(); }
    // Evaluates the interrupt lines now and delivers what they call for.
    void PollInterrupts();
    // Taken mode: whether an attached line is asserted now (cheap while no write or bus
    // event happened since the last look), and the routine to run for the next one,
    // counted as a routine call; false when no line is asserted.
    bool InterruptPending();
    bool TakeInterrupt(RtInterruptRoutine& routine, void*& context);
    // When the next bus event is due (UINT64_MAX: none).
    Nanos NextEventAt();
    // Stops the interrupt thread (thread mode); called by the destructor.
    void StopInterruptThread();

    // ---- Console ------------------------------------------------------------------
    // What processes print goes to the echo (SetConsoleEcho: the runner's standard
    // output) as it is printed. The machine keeps only the console's last ConsoleTail
    // bytes and a count of all it printed, so a run of any length holds the same memory
    // (at most twice the tail), and a console shorter than the tail is kept whole.
    static constexpr size_t ConsoleTail = 64 * 1024;
    void Print(const std::string& text);
    // The console's last ConsoleTail bytes: all of it, when it printed no more.
    std::string Console();
    // Bytes printed since the machine began or the console was cleared, kept or not.
    uint64_t ConsoleBytes();
    void ClearConsole();
    void SetConsoleEcho(std::function<void(const std::string&)> echo);

    // ---- Processes ----------------------------------------------------------------
    // Starts a process: its entry runs on a new thread with first argument 1, the
    // start-up routine it attaches is then called, and main runs from there. ExitProcess
    // and a stop leave the entry's frames by a jump that destroys nothing: at a platform
    // call, they hold nothing that needs destroying.
    std::shared_ptr<Process> StartProcess(const std::string& name, Process::Entry entry);
    static Process* CurrentProcess();
    // Whether a process was asked to stop; the platform calls then look whether it is
    // the calling one (StopPoint).
    bool StopPending() const { return processes_.StopPending(); }
    // Ends the calling process here if it was asked to stop and the call is not made
    // from inside the machine.
    void StopPoint();

  private:
    friend class Process;
    friend class CurrentMachine;
    // Hidden: only the executable that carries the simulator reads it (the images it
    // loads reach the machine through the platform functions), so it is read directly.
    [[gnu::visibility("hidden")]] static inline std::atomic<Machine*> current_{nullptr};

    // A read the device called pure (Device::ReadIsPure), kept for the reads that
    // repeat it while nothing changes: the same window and offset, by the thread that
    // keeps the lock, while the lock allows accesses outside any section (no section
    // begun since, SimLock::AllowAccessesWithoutSection). The repeats are counted in the lock alone,
    // and added to the counts and to virtual time (SettleRepeats) when the keeper's next
    // section begins; the repeat at which virtual time reaches the next event begins that
    // section itself.
    struct PureRead {
        static constexpr uint64_t Nothing = UINT64_MAX;  // an epoch never reached
        uintptr_t base = 0;
        uint32_t offset = 0;
        uint8_t value = 0;
        uint64_t epoch = Nothing;   // the lock's epoch when it was taken
        uint64_t* count = nullptr;  // the offset's read count
    };
    static void SettleRepeats(void* machine, uint64_t repeats);
    Nanos NowInSection();
    // The repeat of the read just made at which virtual time reaches the next event.
    uint64_t RepeatDue() const;

    // Whether the keeper's read at hand repeats the last pure read and needs no section.
    bool TakeRepeatedRead(uint8_t* base, uint32_t offset);
    // The keeper's read that TakeRepeatedRead did not take: the repeat that reaches the
    // next event, or a read in a section of its own. Its arguments where the caller's
    // are, so the inline read hands over without moving them.
    static uint8_t KeptRead8Section(uint8_t* base, uint32_t offset, Machine& machine);
    uint8_t KeptRead8InSection(uint8_t* base, uint32_t offset);
    uint8_t Read8Section(uint8_t* base, uint32_t offset);
    // The read itself, inside a section: resolve, read, count, keep a pure read.
    uint8_t Read8InSection(uint8_t* base, uint32_t offset);
    uint32_t Read32InSection(uint8_t* base, uint32_t offset);
    template <typename Access>
    void WriteInSection(uint8_t* base, uint32_t offset, uint32_t width, Access access, uint32_t value);
    // At the end of an access inside the keeper's section: whether the interrupt lines
    // are to be served inline once the section ends.
    bool KeptDeliveryDue();
    uint8_t AfterRepeatedRead(uint8_t value);
    // The window of an access (PciSpace::LastHit, else Find); null after the bus fault
    // it is.
    PciSpace::Window* Resolve(uint8_t* base, uint32_t offset, uint32_t width);
    PciSpace::Window* ResolveSlow(uint8_t* base, uint32_t offset, uint32_t width);
    void AfterAccess(Nanos cost, bool write);
    void RunTimedParts();
    void RecordAccess(bool write, uint8_t width, PciSpace::Window& m, uint32_t offset, uint32_t value);
    void LogAccess(const Access& access);
    void BusFault(const std::string& message);
    void DeliverInline();
    bool InlineDeliveryDue() const;
    void InterruptThreadMain();
    // Before a process stops at its stop point: the interrupts due are served.
    void ServeInterruptsBeforeStop();

    MachineOptions options_;
    SimLock mu_;
    MachineFaults faults_;
    PciSpace pci_;

    Nanos now_ = 0;
    Nanos nextEventAt_ = UINT64_MAX;
    EventHeap schedule_;
    void NextEventFromSchedule();
    bool runningParts_ = false;

    PureRead pure_;
    std::map<const Device*, std::unique_ptr<DeviceStats>> stats_;
    uint64_t totalAccesses_ = 0;
    bool logAccesses_ = false;
    std::vector<Access> log_;
    std::function<void(const std::string&)> busFaultHandler_;
    uint64_t busFaults_ = 0;

    InterruptLines lines_{pci_.Slots()};
    std::condition_variable_any interruptCv_;
    std::thread interruptThread_;
    bool stopInterruptThread_ = false;
    // The interrupt thread found no line asserted and waits; processes at their stop
    // point wait on servedCv_ for that (stopsWaiting_ of them).
    bool interruptThreadIdle_ = false;
    uint32_t stopsWaiting_ = 0;
    std::condition_variable_any servedCv_;

    std::mutex consoleMu_;
    std::string console_;  // the console's tail: its last ConsoleTail bytes, up to twice that
    uint64_t consoleBytes_ = 0;
    std::function<void(const std::string&)> consoleEcho_;

    ProcessTable processes_;
};

// A status poll repeats one pure read with nothing in between: answered without a
// section of its own, with the same counts and virtual time as any read.
inline bool Machine::TakeRepeatedRead(uint8_t* base, uint32_t offset) {
    return pure_.base == reinterpret_cast<uintptr_t>(base) && pure_.offset == offset &&
           mu_.TryAccessWithoutSection();
}

inline uint8_t Machine::KeptRead8(uint8_t* base, uint32_t offset) {
    if (TakeRepeatedRead(base, offset)) [[likely]] {
        return pure_.value;
    }
    return KeptRead8Section(base, offset, *this);
}

inline uint8_t Machine::Read8(uint8_t* base, uint32_t offset) {
    if (KeeperPathHere()) [[likely]] {
        return KeptRead8(base, offset);
    }
    return Read8Section(base, offset);
}

// Scoped helper for tests: makes a machine current and restores the previous one.
class CurrentMachine {
  public:
    explicit CurrentMachine(Machine& machine);
    ~CurrentMachine();
    CurrentMachine(const CurrentMachine&) = delete;
    CurrentMachine& operator=(const CurrentMachine&) = delete;

  private:
    Machine* previous_;
};

}  // namespace sim
