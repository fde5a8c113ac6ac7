#include "tools/rtss/target_cpu.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "tools/rtss/platform_module.h"
#include "tools/rtss/poll_loop.h"
#include "tools/rtss/target_layout.h"
#include "tools/rtss/target_printf.h"
#include "tools/units/units.h"

namespace rtss {
namespace {

constexpr uint32_t CurrentThreadHandle = 0xFFFF'FFFE;  // the pseudo handle of the calling thread
constexpr uint32_t FirstInterruptHandle = 0x100;
constexpr uint32_t StormLimit = 1'000'000;
// After a stop of the run the routine is still called while a line stays asserted, at
// most this many times (more than a controller's receive FIFO holds frames): what was
// due when the stop came is served, as the host build serves it at the access that
// raised the line, so a run ends with the frames it carried taken; a line asserted for
// good (a storm) ends with the stop.
constexpr uint32_t CallsAfterStop = 64;
constexpr uint32_t MaxConfigRead = 4096;  // a PCI function's whole configuration space
constexpr uint32_t InitialFlags = 0x202;  // interrupts enabled, reserved bit 1
constexpr uint32_t InterruptFlag = 0x200;
constexpr uint8_t HaltOpcode = 0xF4;
// Emulated code is free while it talks to the machine: the register access or Sleep
// that ends a stretch of instructions stands for their time, as on the host build. A
// stretch of more than QuietBlocks basic blocks with neither is a spin: from then on
// every instruction costs InstructionCost of virtual time, settled every SpinSlice
// instructions, until the next access or Sleep.
constexpr uint64_t QuietBlocks = 1 << 20;
constexpr sim::Nanos InstructionCost = 1;
constexpr uint32_t SpinSlice = 1000;
// Blocks whose code was looked at for a status poll, by address (direct-mapped).
constexpr uint32_t PollCacheSize = 4096;
constexpr uint32_t PollCodeBytes = 32;  // the longest shape takes 29
// The largest record a host call passes by address (the records of the exports take 32
// bytes at most); records lie in the caller's frame, each aligned as a CanPacket is.
constexpr uint32_t MaxRecord = 4096;
constexpr uint32_t RecordAlignment = 8;

// An export's name without its stdcall decoration: "_CAN_Init@8" is "CAN_Init".
std::string PlainName(const std::string& name) {
    std::string plain = name;
    if (DecoratedArgumentBytes(plain)) {
        plain.resize(plain.rfind('@'));
        if (!plain.empty() && plain.front() == '_') {
            plain.erase(0, 1);
        }
    }
    return plain;
}

constexpr int RegisterOf(uint8_t number) {
    constexpr int Registers[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                  UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
    return Registers[number & 7];
}

// The exceptions of the processor by vector, as a stop names them.
const char* ExceptionName(uint32_t vector) {
    switch (vector) {
        case 0:
            return "divide error";
        case 1:
            return "debug exception";
        case 3:
            return "breakpoint (int3)";
        case 4:
            return "overflow (into)";
        case 5:
            return "bound range exceeded";
        case 6:
            return "invalid opcode";
        case 7:
            return "device not available";
        case 8:
            return "double fault";
        case 10:
            return "invalid TSS";
        case 11:
            return "segment not present";
        case 12:
            return "stack-segment fault";
        case 13:
            return "general protection fault";
        case 14:
            return "page fault";
        case 16:
            return "floating-point error";
        case 17:
            return "alignment check";
        case 19:
            return "SIMD floating-point exception";
        default:
            return nullptr;
    }
}

const char* MemoryFaultKind(uc_mem_type type) {
    switch (type) {
        case UC_MEM_READ_UNMAPPED:
            return "a read where nothing is mapped";
        case UC_MEM_WRITE_UNMAPPED:
            return "a write where nothing is mapped";
        case UC_MEM_FETCH_UNMAPPED:
            return "an instruction fetch where nothing is mapped";
        case UC_MEM_READ_PROT:
            return "a read of memory that cannot be read";
        case UC_MEM_WRITE_PROT:
            return "a write to read-only memory";
        case UC_MEM_FETCH_PROT:
            return "an instruction fetch from memory that is not executable";
        default:
            return "an access that faults";
    }
}

// What a platform operation asks of the run loop once it has done its work.
struct Completion {
    enum class Kind { Return, Suspend, Exit, Stop } kind = Kind::Return;
    uint32_t eax = 0;
    uint32_t edx = 0;
    std::string why;  // Stop

    static Completion Value(uint32_t eax, uint32_t edx = 0) { return {Kind::Return, eax, edx, {}}; }
    static Completion Stop(std::string why) { return {Kind::Stop, 0, 0, std::move(why)}; }
};

}  // namespace

const char* TargetCpu::PlatformModule() {
    return PlatformModuleName;
}

class TargetCpu::Impl {
  public:
    Impl(sim::Machine& machine, const TargetCpu::Options& options);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    const LoadedImage* Load(const std::string& path, std::string& error, std::optional<uint32_t> base);
    Outcome StartProcess(const LoadedImage& image);
    void RequestStop() { stopRequested_.store(true, std::memory_order_relaxed); }
    bool BeginHostProcess(std::string& why);
    TargetCpu::HostCall CallExport(const LoadedImage& image, const std::string& name,
                                   const std::vector<TargetCpu::ExportArg>& args);
    TargetCpu::HostCall HostSleep(uint32_t milliseconds);
    void EndHostProcess() {
        hostRunning_ = false;
        process_ = nullptr;
    }
    bool Read(uint32_t address, void* target, uint32_t length) {
        return uc_mem_read(uc_, address, target, length) == UC_ERR_OK;
    }

  private:
    struct Window {
        Impl* impl;
        uint8_t* token;  // the machine's base for this window
        uint32_t base;
        uint32_t length;
    };
    // A call in progress on a thread: one the runner made (a process entry, a start-up
    // routine, the interrupt routine) or an export a client called through its gate.
    struct Frame {
        bool runnerCall;
        uint32_t entryEsp;  // the stack pointer at the call: pointing at the return address
        std::optional<uint32_t> argumentBytes;
        uint32_t returnTo;  // exports: the caller's return address
        std::string name;
    };
    struct Thread {
        uint32_t stackTop = 0;
        std::vector<Frame> frames;
    };
    struct Process {
        uint32_t startRoutine = 0;
    };
    // The result of a call the runner makes on the processor.
    struct CallResult {
        Outcome::Kind kind = Outcome::Kind::Stopped;
        bool returned = false;
        uint32_t eax = 0;
        uint32_t exitCode = 0;
        std::string why;
    };
    using Handler = Completion (Impl::*)(uint32_t args);
    struct Operation {
        const char* name;
        uint32_t argumentBytes;  // what the operation takes off the stack
        bool cdecl;              // the caller takes the arguments off instead
        bool stopPoint;          // a process the runner stops ends here
        Handler handler;
    };
    static const Operation Operations[];

    // ---- Memory ---------------------------------------------------------------------
    bool Taken(uint64_t begin, uint64_t size) const;
    bool Read32(uint32_t address, uint32_t& value) { return Read(address, &value, 4); }
    bool Write32(uint32_t address, uint32_t value) {
        return uc_mem_write(uc_, address, &value, 4) == UC_ERR_OK;
    }
    uint32_t Reg(int reg) {
        uint32_t value = 0;
        uc_reg_read(uc_, reg, &value);
        return value;
    }
    void SetReg(int reg, uint32_t value) { uc_reg_write(uc_, reg, &value); }
    uint32_t Arg(uint32_t args, uint32_t n) {
        uint32_t value = 0;
        Read32(args + 4 * n, value);
        return value;
    }
    uint64_t Arg64(uint32_t args, uint32_t n) {
        return Arg(args, n) | static_cast<uint64_t>(Arg(args, n + 1)) << 32;
    }
    Thread* NewThread();

    // ---- Running --------------------------------------------------------------------
    CallResult Call(Thread& thread, uint32_t function, const std::vector<uint32_t>& args,
                    const std::string& name, std::optional<uint32_t> top = std::nullopt);
    static TargetCpu::HostCall Ended(const CallResult& result);
    std::optional<CallResult> SleepFor(uint32_t milliseconds);
    CallResult Loop(Thread& thread, size_t depth);
    std::optional<CallResult> AtGate(Thread& thread, uint32_t eip, size_t depth);
    std::optional<CallResult> PlatformCall(const Operation& op);
    std::optional<CallResult> DeliverInterrupts();
    std::optional<CallResult> Halt(uint32_t eip);
    std::optional<CallResult> Stopped(uc_err err);
    void StopHere(uc_engine* uc, std::string why) {
        if (!stop_) {
            stop_ = std::move(why);
        }
        uc_emu_stop(uc);
    }
    static std::string StackFault(const Frame& frame, uint32_t esp);

    static void OnGate(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void OnBlock(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void OnSpinInstruction(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void OnException(uc_engine* uc, uint32_t vector, void* user);
    static bool OnMemoryFault(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                              void* user);
    static uint32_t OnPortIn(uc_engine* uc, uint32_t port, int size, void* user);
    static void OnPortOut(uc_engine* uc, uint32_t port, int size, uint32_t value, void* user);
    static void OnSysenter(uc_engine* uc, void* user);
    void OnBusFault(const std::string& message);
    // Virtual time moved: the spin count starts again.
    void Moved() {
        quietBlocks_ = 0;
        spinning_ = false;
    }
    void SettleSpin();
    // At the start of a block: a status poll there is taken in bulk while its read
    // repeats (poll_loop.h).
    void TakePollInBulk(uint32_t address);
    Window* WindowAt(uint32_t address);
    static uint64_t OnWindowRead(uc_engine* uc, uint64_t offset, unsigned size, void* user);
    static void OnWindowWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* user);
    // Whether a stop of the run ends the running process where it stands: a host
    // process ends by itself once it sees the stop, so only a spin ends it.
    bool StopEndsProcess() const { return !hostRunning_ && stopRequested_.load(std::memory_order_relaxed); }
    // A process the runner stops ends at its next register access, which is not made
    // (the processor drops the instruction; nothing of the process runs after it).
    bool StopsAtAccess(uc_engine* uc) {
        Moved();
        if (!StopEndsProcess() || inRoutine_) {
            return false;
        }
        stoppedAtAccess_ = true;
        uc_emu_stop(uc);
        return true;
    }
    // After an access: a bus fault it met ends the process here.
    void AfterAccess(uc_engine* uc) {
        if (fault_ && !faultEnds_) {
            faultEnds_ = true;
            uc_emu_stop(uc);
        }
        NoteLines();
    }
    void NoteLines() {
        if (!pending_ && machine_.InterruptPending()) {
            pending_ = true;
            takeIn_ = scatter_ ? 1 + static_cast<uint32_t>(random_() % TargetCpu::ScatterBlocks) : 0;
        }
    }

    // ---- Platform operations --------------------------------------------------------
    Completion RtGetBusDataByOffset(uint32_t args);
    Completion RtTranslateBusAddress(uint32_t args);
    Completion RtMapMemory(uint32_t args);
    Completion RtUnmapMemory(uint32_t args);
    Completion RtAttachInterruptVector(uint32_t args);
    Completion RtReleaseInterruptVector(uint32_t args);
    Completion RtGetClockTime(uint32_t args);
    Completion RtPrintf(uint32_t args);
    Completion GetCurrentThread(uint32_t args);
    Completion SuspendThread(uint32_t args);
    Completion ExitProcess(uint32_t args);
    Completion Sleep(uint32_t args);
    Completion RtssAttachProcessW(uint32_t args);

    sim::Machine& machine_;
    uc_engine* uc_ = nullptr;
    uc_context* interrupted_ = nullptr;
    uc_hook gateHook_ = 0;
    uc_hook blockHook_ = 0;
    uc_hook spinHook_ = 0;  // counts instructions while the processor spins; 0: not installed
    uc_hook faultHooks_[5] = {};
    struct DescriptorTables {
        uint64_t gdtBase, idtBase;
        uint32_t gdtLimit, idtLimit;
        bool operator==(const DescriptorTables&) const = default;
    };
    DescriptorTables Tables();
    DescriptorTables tables_{};
    std::vector<std::pair<uint64_t, uint64_t>> taken_;  // [begin, end) of every mapped range
    std::vector<std::unique_ptr<LoadedImage>> images_;
    std::vector<std::unique_ptr<Window>> windows_;
    std::vector<ExportGate> gates_;
    std::vector<std::unique_ptr<Thread>> threads_;
    std::vector<std::unique_ptr<Process>> processes_;
    std::vector<RtHandle> attachments_;  // interrupt handles, numbered from FirstInterruptHandle
    Thread* interruptThread_ = nullptr;
    Thread* hostThread_ = nullptr;  // the host process's stack, made when it first starts
    bool hostRunning_ = false;
    Process* process_ = nullptr;  // the process whose main thread runs
    uint32_t nextWindow_ = WindowArea;
    bool inRoutine_ = false;
    bool pending_ = false;               // an attached line is asserted: take it at the next block
    std::optional<uint32_t> stoppedAt_;  // where a hook stopped the processor
    std::atomic<bool> stopRequested_{false};
    bool stoppedAtAccess_ = false;
    std::optional<std::string> stop_;   // why a hook stopped the processor: the process ends stopped
    std::optional<std::string> fault_;  // the first bus fault: the process ends with exit code 1
    bool faultEnds_ = false;            // the processor was stopped at the fault
    uint64_t quietBlocks_ = 0;          // blocks since virtual time last moved
    bool spinning_ = false;             // each instruction costs InstructionCost now
    uint32_t spinInstructions_ = 0;     // counted and not yet settled
    bool bulkPolls_ = true;
    bool scatter_ = false;
    std::minstd_rand random_;
    uint32_t takeIn_ = 0;  // scatter_: blocks to run before the interrupt is taken
    struct PollEntry {
        uint32_t address = 0;  // 0: nothing looked at in this entry yet
        std::optional<PollLoop> loop;
    };
    std::vector<PollEntry> polls_;
    Window* lastWindow_ = nullptr;
};

const TargetCpu::Impl::Operation TargetCpu::Impl::Operations[] = {
    {"RtGetBusDataByOffset", 24, false, false, &Impl::RtGetBusDataByOffset},
    {"RtTranslateBusAddress", 24, false, false, &Impl::RtTranslateBusAddress},
    {"RtMapMemory", 16, false, false, &Impl::RtMapMemory},
    {"RtUnmapMemory", 4, false, false, &Impl::RtUnmapMemory},
    {"RtAttachInterruptVector", 36, false, false, &Impl::RtAttachInterruptVector},
    {"RtReleaseInterruptVector", 4, false, false, &Impl::RtReleaseInterruptVector},
    {"RtGetClockTime", 8, false, true, &Impl::RtGetClockTime},
    {"RtPrintf", 0, true, true, &Impl::RtPrintf},
    {"GetCurrentThread", 0, false, false, &Impl::GetCurrentThread},
    {"SuspendThread", 4, false, false, &Impl::SuspendThread},
    {"ExitProcess", 4, false, false, &Impl::ExitProcess},
    {"Sleep", 4, false, true, &Impl::Sleep},
    {"_RtssAttachProcessW", 12, false, false, &Impl::RtssAttachProcessW},
};

TargetCpu::Impl::Impl(sim::Machine& machine, const TargetCpu::Options& options)
    : machine_(machine),
      bulkPolls_(options.bulkPolls),
      scatter_(options.scatterInterrupts),
      polls_(PollCacheSize) {
    if (scatter_) {
        random_.seed(std::random_device{}());
    }
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK ||
        uc_context_alloc(uc_, &interrupted_) != UC_ERR_OK) {
        std::fprintf(stderr, "vorncan-sim: cannot open the emulated processor\n");
        std::abort();
    }
    std::vector<uint8_t> traps(GateAreaSize, 0xCC);
    uc_mem_map(uc_, GateArea, GateAreaSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_write(uc_, GateArea, traps.data(), traps.size());
    taken_.emplace_back(GateArea, static_cast<uint64_t>(GateArea) + GateAreaSize);
    // Only the gate area's instructions call back; every other block asks one flag.
    uc_hook_add(uc_, &gateHook_, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::OnGate), this, GateArea,
                GateArea + GateAreaSize - 1);
    uc_hook_add(uc_, &blockHook_, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Impl::OnBlock), this, 1, 0);
    uc_hook_add(uc_, &faultHooks_[0], UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::OnException), this, 1, 0);
    uc_hook_add(uc_, &faultHooks_[1], UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Impl::OnMemoryFault),
                this, 1, 0);
    uc_hook_add(uc_, &faultHooks_[2], UC_HOOK_INSN, reinterpret_cast<void*>(&Impl::OnPortIn), this, 1, 0,
                UC_X86_INS_IN);
    uc_hook_add(uc_, &faultHooks_[3], UC_HOOK_INSN, reinterpret_cast<void*>(&Impl::OnPortOut), this, 1, 0,
                UC_X86_INS_OUT);
    uc_hook_add(uc_, &faultHooks_[4], UC_HOOK_INSN, reinterpret_cast<void*>(&Impl::OnSysenter), this, 1, 0,
                UC_X86_INS_SYSENTER);
    tables_ = Tables();
    // A bus fault of an access this processor makes ends the process that made it.
    machine_.SetBusFaultHandler([this](const std::string& message) { OnBusFault(message); });
    interruptThread_ = NewThread();
    // This thread runs every process and routine of the images, and waits for no other
    // thread: it keeps the machine lock between its accesses, so that a repeated read
    // needs no section of its own. Others that want the lock get it at the end of a
    // section.
    machine_.Lock().StartKeeping();
}

TargetCpu::Impl::DescriptorTables TargetCpu::Impl::Tables() {
    uc_x86_mmr gdt{};
    uc_x86_mmr idt{};
    uc_reg_read(uc_, UC_X86_REG_GDTR, &gdt);
    uc_reg_read(uc_, UC_X86_REG_IDTR, &idt);
    return DescriptorTables{gdt.base, idt.base, gdt.limit, idt.limit};
}

void TargetCpu::Impl::OnBusFault(const std::string& message) {
    if (!fault_) {
        fault_ = message;
    }
}

TargetCpu::Impl::~Impl() {
    machine_.Lock().StopKeeping();
    machine_.SetBusFaultHandler(nullptr);
    uc_context_free(interrupted_);
    uc_close(uc_);
}

// ---- Memory ---------------------------------------------------------------------------

bool TargetCpu::Impl::Taken(uint64_t begin, uint64_t size) const {
    const uint64_t end = begin + size;
    return std::any_of(taken_.begin(), taken_.end(),
                       [&](const auto& range) { return begin < range.second && range.first < end; });
}

TargetCpu::Impl::Thread* TargetCpu::Impl::NewThread() {
    if (threads_.size() == MaxStacks) {
        return nullptr;
    }
    const uint32_t bottom = StackArea + StackSpacing * static_cast<uint32_t>(threads_.size());
    if (uc_mem_map(uc_, bottom, StackSize, UC_PROT_READ | UC_PROT_WRITE) != UC_ERR_OK) {
        return nullptr;
    }
    taken_.emplace_back(bottom, static_cast<uint64_t>(bottom) + StackSize);
    auto thread = std::make_unique<Thread>();
    thread->stackTop = bottom + StackSize;
    threads_.push_back(std::move(thread));
    return threads_.back().get();
}

const LoadedImage* TargetCpu::Impl::Load(const std::string& path, std::string& error,
                                         std::optional<uint32_t> base) {
    std::optional<PeImage> pe = ReadPeImage(path, error);
    if (!pe) {
        return nullptr;
    }
    auto platformGate = [](const std::string& name) -> std::optional<uint32_t> {
        const auto* op = std::find_if(std::begin(Operations), std::end(Operations),
                                      [&](const Operation& o) { return name == o.name; });
        if (op == std::end(Operations)) {
            return std::nullopt;
        }
        return PlatformGates + GateStride * static_cast<uint32_t>(op - std::begin(Operations));
    };
    const LoaderView view{PlatformModuleName, images_, gates_, platformGate,
                          [this](uint64_t begin, uint64_t size) { return Taken(begin, size); }};
    std::string why;
    std::optional<ImagePlan> plan = PlanImage(*pe, view, base, why);
    if (!plan) {
        error = pe->fileName + " refused: " + why;
        return nullptr;
    }
    const auto size = static_cast<uint32_t>(plan->memory.size());
    bool mapped = uc_mem_map(uc_, plan->base, size, UC_PROT_READ) == UC_ERR_OK &&
                  uc_mem_write(uc_, plan->base, plan->memory.data(), size) == UC_ERR_OK;
    for (const ImagePlan::Pages& pages : plan->protections) {
        const uint32_t prot =
            UC_PROT_READ | (pages.write ? UC_PROT_WRITE : 0) | (pages.execute ? UC_PROT_EXEC : 0);
        mapped = mapped && uc_mem_protect(uc_, plan->base + pages.rva, pages.span, prot) == UC_ERR_OK;
    }
    if (!mapped) {
        uc_mem_unmap(uc_, plan->base, size);
        error =
            pe->fileName + " refused: its sections could not be written at " + vornsim::HexText(plan->base);
        return nullptr;
    }
    taken_.emplace_back(plan->base, static_cast<uint64_t>(plan->base) + size);
    gates_.insert(gates_.end(), plan->newGates.begin(), plan->newGates.end());
    auto image = std::make_unique<LoadedImage>();
    image->module = pe->fileName;
    image->base = plan->base;
    image->pe = std::move(*pe);
    images_.push_back(std::move(image));
    return images_.back().get();
}

// ---- Running --------------------------------------------------------------------------

Outcome TargetCpu::Impl::StartProcess(const LoadedImage& image) {
    Outcome outcome;
    if (image.pe.entryRva == 0) {
        outcome.why = image.module + " has no entry";
        return outcome;
    }
    Thread* thread = NewThread();
    if (thread == nullptr) {
        outcome.why = "no room for another thread's stack";
        return outcome;
    }
    processes_.push_back(std::make_unique<Process>());
    Process* previous = process_;
    process_ = processes_.back().get();
    CallResult result = Call(*thread, image.base + image.pe.entryRva, {1, 0}, "the entry of " + image.module);
    const uint32_t entryResult = result.eax;
    if (result.returned && process_->startRoutine != 0) {
        result = Call(*thread, process_->startRoutine, {1, 0}, "the start-up routine of " + image.module);
    }
    process_ = previous;
    if (result.returned) {
        outcome.kind = Outcome::Kind::Exited;
        outcome.exitCode = entryResult;
        return outcome;
    }
    outcome.kind = result.kind;
    outcome.exitCode = result.exitCode;
    outcome.why = result.why;
    return outcome;
}

// ---- The host process --------------------------------------------------------------------

bool TargetCpu::Impl::BeginHostProcess(std::string& why) {
    if (hostRunning_) {
        why = "a host process runs already";
        return false;
    }
    if (hostThread_ == nullptr && (hostThread_ = NewThread()) == nullptr) {
        why = "no room for another thread's stack";
        return false;
    }
    processes_.push_back(std::make_unique<Process>());
    process_ = processes_.back().get();
    hostRunning_ = true;
    return true;
}

TargetCpu::HostCall TargetCpu::Impl::Ended(const CallResult& result) {
    TargetCpu::HostCall call;
    call.ended.kind = result.kind;
    call.ended.exitCode = result.exitCode;
    call.ended.why = result.why;
    return call;
}

// The host's call goes as a program's would: its records in its own frame, the
// arguments pushed right to left, a return address; and the routine of a line the
// callee's last access asserted is taken before the host's code goes on, as it would
// be before the caller's next instruction.
TargetCpu::HostCall TargetCpu::Impl::CallExport(const LoadedImage& image, const std::string& name,
                                                const std::vector<TargetCpu::ExportArg>& args) {
    auto refused = [](std::string why) {
        TargetCpu::HostCall call;
        call.ended.why = std::move(why);
        return call;
    };
    if (!hostRunning_) {
        return refused("the call of " + name + " comes from no host process");
    }
    const auto found = std::find_if(image.pe.exports.begin(), image.pe.exports.end(), [&](const PeExport& e) {
        return !e.forwarded && (e.name == name || PlainName(e.name) == name);
    });
    if (found == image.pe.exports.end()) {
        return refused(image.module + " does not export " + name);
    }
    const auto pushed = static_cast<uint32_t>(4 * args.size());
    const std::optional<uint32_t> declared = DecoratedArgumentBytes(found->name);
    if (declared && *declared != pushed) {
        return refused("the host's call of " + found->name + " pushes " + std::to_string(pushed) +
                       " argument bytes, its name declares " + std::to_string(*declared));
    }
    uint32_t sp = hostThread_->stackTop;
    std::vector<uint32_t> words;
    std::vector<uint32_t> placed(args.size(), 0);
    for (size_t i = 0; i < args.size(); ++i) {
        const TargetCpu::ExportArg& arg = args[i];
        if (arg.record == nullptr) {
            words.push_back(arg.word);
            continue;
        }
        if (arg.size > MaxRecord) {
            return refused("a record of " + std::to_string(arg.size) + " bytes for " + found->name +
                           "; at most " + std::to_string(MaxRecord));
        }
        sp = (sp - arg.size) & ~(RecordAlignment - 1);
        if (uc_mem_write(uc_, sp, arg.record, arg.size) != UC_ERR_OK) {
            return refused("no room for the records of " + found->name);
        }
        placed[i] = sp;
        words.push_back(sp);
    }
    const CallResult result = Call(*hostThread_, image.base + found->rva, words, found->name, sp);
    if (!result.returned) {
        return Ended(result);
    }
    TargetCpu::HostCall call{true, result.eax, Reg(UC_X86_REG_EDX), {}};
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].record != nullptr && !args[i].readOnly) {
            Read(placed[i], args[i].record, args[i].size);
        }
    }
    NoteLines();
    if (pending_ && !inRoutine_) {
        if (std::optional<CallResult> end = DeliverInterrupts()) {
            return Ended(*end);
        }
    }
    return call;
}

TargetCpu::HostCall TargetCpu::Impl::HostSleep(uint32_t milliseconds) {
    if (!hostRunning_) {
        TargetCpu::HostCall call;
        call.ended.why = "Sleep comes from no host process";
        return call;
    }
    NoteLines();
    std::optional<CallResult> end;
    if (pending_ && !inRoutine_) {
        end = DeliverInterrupts();
    }
    if (!end) {
        end = SleepFor(milliseconds);
    }
    if (end) {
        return Ended(*end);
    }
    return TargetCpu::HostCall{true, 0, 0, {}};
}

// Calls a routine the way the platform does: the arguments pushed right to left, a
// return address, then the routine runs until it returns there.
TargetCpu::Impl::CallResult TargetCpu::Impl::Call(Thread& thread, uint32_t function,
                                                  const std::vector<uint32_t>& args, const std::string& name,
                                                  std::optional<uint32_t> top) {
    uint32_t sp = top.value_or(thread.stackTop);
    for (auto arg = args.rbegin(); arg != args.rend(); ++arg) {
        sp -= 4;
        Write32(sp, *arg);
    }
    sp -= 4;
    Write32(sp, ReturnGate);
    thread.frames.push_back(Frame{true, sp, static_cast<uint32_t>(4 * args.size()), 0, name});
    for (const int reg : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                          UC_X86_REG_EDI, UC_X86_REG_EBP}) {
        SetReg(reg, 0);
    }
    SetReg(UC_X86_REG_EFLAGS, InitialFlags);
    SetReg(UC_X86_REG_ESP, sp);
    SetReg(UC_X86_REG_EIP, function);
    return Loop(thread, thread.frames.size() - 1);
}

// Runs the processor until the frame at `depth` returns, or the thread parks, exits or
// is stopped. Every gate is served here, outside the emulator, and the interrupt
// routine runs here whenever a line was asserted during the last stretch.
TargetCpu::Impl::CallResult TargetCpu::Impl::Loop(Thread& thread, size_t depth) {
    for (;;) {
        if (pending_ && !inRoutine_) {
            if (std::optional<CallResult> end = DeliverInterrupts()) {
                thread.frames.resize(depth);
                return *end;
            }
        }
        if (spinning_ != (spinHook_ != 0)) {
            // Only a spin pays for a hook on every instruction; the blocks already
            // translated are made again with it, or without it.
            if (spinning_) {
                uc_hook_add(uc_, &spinHook_, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::OnSpinInstruction),
                            this, 1, 0);
            } else {
                uc_hook_del(uc_, spinHook_);
                spinHook_ = 0;
            }
            uc_ctl_flush_tlb(uc_);
        }
        const uint32_t start = Reg(UC_X86_REG_EIP);
        stoppedAt_.reset();
        const uc_err err = uc_emu_start(uc_, start, NeverReached, 0, 0);
        if (stoppedAt_) {
            SetReg(UC_X86_REG_EIP, *stoppedAt_);
        }
        if (std::optional<CallResult> end = Stopped(err)) {
            thread.frames.resize(depth);
            return *end;
        }
        const uint32_t eip = Reg(UC_X86_REG_EIP);
        if (eip >= GateArea && eip - GateArea < GateAreaSize) {
            if (std::optional<CallResult> done = AtGate(thread, eip, depth)) {
                return *done;
            }
        } else if (!spinning_ && !pending_ && !stoppedAt_) {
            // Nothing asked the processor to stop: it executed hlt.
            if (std::optional<CallResult> end = Halt(eip)) {
                thread.frames.resize(depth);
                return *end;
            }
        }
    }
}

// Whether the stretch that just ended also ends the process: a bus fault, a stop at an
// access, a fault a hook named, an error of the emulator, or descriptor tables the
// code loaded itself.
std::optional<TargetCpu::Impl::CallResult> TargetCpu::Impl::Stopped(uc_err err) {
    if (fault_ && faultEnds_) {
        return CallResult{Outcome::Kind::Exited, false, 0, 1, *fault_};
    }
    if (stoppedAtAccess_) {
        // The access is not made; the interrupts due before it are served first.
        if (!inRoutine_ && (pending_ || machine_.InterruptPending())) {
            stoppedAtAccess_ = false;
            const std::optional<CallResult> end = DeliverInterrupts();
            stoppedAtAccess_ = true;
            if (end && end->kind == Outcome::Kind::Stopped) {
                return *end;
            }
        }
        return CallResult{Outcome::Kind::Exited, false, 0, 1, {}};
    }
    if (stop_) {
        return CallResult{Outcome::Kind::Stopped, false, 0, 0, *stop_};
    }
    const uint32_t eip = Reg(UC_X86_REG_EIP);
    if (err == UC_ERR_INSN_INVALID) {
        return CallResult{Outcome::Kind::Stopped, false, 0, 0,
                          "invalid opcode at EIP " + vornsim::HexText(eip)};
    }
    if (err != UC_ERR_OK) {
        return CallResult{
            Outcome::Kind::Stopped, false, 0, 0,
            std::string("the processor stopped at ") + vornsim::HexText(eip) + ": " + uc_strerror(err)};
    }
    // The programs run at the processor's highest privilege, as on the target, where
    // loading these tables would take the whole machine down: a process that did ends
    // at the next stop of the processor after it.
    if (Tables() != tables_) {
        return CallResult{Outcome::Kind::Stopped, false, 0, 0,
                          "the descriptor table registers were loaded (lgdt or lidt) before EIP " +
                              vornsim::HexText(eip) + "; programs must leave the processor's tables alone"};
    }
    return std::nullopt;
}

// hlt: the processor waits for the next interrupt, virtual time moving on event by
// event meanwhile; a stop of the run ends the wait like any platform call.
std::optional<TargetCpu::Impl::CallResult> TargetCpu::Impl::Halt(uint32_t eip) {
    uint8_t opcode = 0;
    if (!Read(eip - 1, &opcode, 1) || opcode != HaltOpcode) {
        return CallResult{Outcome::Kind::Stopped, false, 0, 0,
                          "the processor stopped at " + vornsim::HexText(eip) + " for no reason it gave"};
    }
    const std::string where = "hlt at EIP " + vornsim::HexText(eip - 1);
    if (inRoutine_) {
        return CallResult{Outcome::Kind::Stopped, false, 0, 0, where + " in the interrupt routine"};
    }
    if ((Reg(UC_X86_REG_EFLAGS) & InterruptFlag) == 0) {
        return CallResult{Outcome::Kind::Stopped, false, 0, 0,
                          where + " with interrupts disabled: the processor would wait for good"};
    }
    Moved();
    for (;;) {
        if (stopRequested_.load(std::memory_order_relaxed)) {
            return CallResult{Outcome::Kind::Exited, false, 0, 1, {}};
        }
        if (machine_.InterruptPending()) {
            pending_ = true;
            return std::nullopt;
        }
        const sim::Nanos next = machine_.NextEventAt();
        if (next == UINT64_MAX) {
            return CallResult{
                Outcome::Kind::Stopped, false, 0, 0,
                where + " with nothing left to interrupt it: the processor would wait for good"};
        }
        machine_.AdvanceTo(next);
    }
}

std::optional<TargetCpu::Impl::CallResult> TargetCpu::Impl::AtGate(Thread& thread, uint32_t eip,
                                                                   size_t depth) {
    auto stop = [&](std::string why) {
        thread.frames.resize(depth);
        return CallResult{Outcome::Kind::Stopped, false, 0, 0, std::move(why)};
    };
    const uint32_t esp = Reg(UC_X86_REG_ESP);
    if (eip == ReturnGate) {
        if (thread.frames.size() <= depth) {
            return stop("a return to " + vornsim::HexText(ReturnGate) + " with no call in progress");
        }
        const Frame frame = thread.frames.back();
        thread.frames.pop_back();
        if (frame.argumentBytes && esp != frame.entryEsp + 4 + *frame.argumentBytes) {
            return stop(StackFault(frame, esp));
        }
        if (frame.runnerCall) {
            return CallResult{Outcome::Kind::Stopped, true, Reg(UC_X86_REG_EAX), 0, {}};
        }
        SetReg(UC_X86_REG_EIP, frame.returnTo);
        return std::nullopt;
    }
    const uint32_t index = (eip - GateArea) / GateStride;
    if ((eip - GateArea) % GateStride == 0 && eip < ExportGates && index < std::size(Operations)) {
        std::optional<CallResult> done = PlatformCall(Operations[index]);
        if (done) {
            thread.frames.resize(depth);
        }
        return done;
    }
    const uint32_t gate = (eip - ExportGates) / GateStride;
    if (eip >= ExportGates && (eip - ExportGates) % GateStride == 0 && gate < gates_.size()) {
        uint32_t returnTo = 0;
        Read32(esp, returnTo);
        thread.frames.push_back(Frame{false, esp, gates_[gate].argumentBytes, returnTo, gates_[gate].name});
        Write32(esp, ReturnGate);
        SetReg(UC_X86_REG_EIP, gates_[gate].target);
        return std::nullopt;
    }
    return stop("a jump to " + vornsim::HexText(eip) + ", where no code is");
}

std::string TargetCpu::Impl::StackFault(const Frame& frame, uint32_t esp) {
    const int64_t taken = static_cast<int64_t>(esp) - frame.entryEsp - 4;
    return "the stack pointer after " + frame.name + " returned is " + vornsim::HexText(esp) + " where " +
           vornsim::HexText(frame.entryEsp + 4 + *frame.argumentBytes) + " was due: it took " +
           std::to_string(taken) + " argument bytes off the stack, its name declares " +
           std::to_string(*frame.argumentBytes);
}

// Serves a platform operation at its gate: the stack holds the caller's return
// address and then the arguments.
std::optional<TargetCpu::Impl::CallResult> TargetCpu::Impl::PlatformCall(const Operation& op) {
    const uint32_t esp = Reg(UC_X86_REG_ESP);
    uint32_t returnTo = 0;
    Read32(esp, returnTo);
    if (op.stopPoint && StopEndsProcess() && !inRoutine_) {
        return CallResult{Outcome::Kind::Exited, false, 0, 1, {}};
    }
    const Completion done = (this->*op.handler)(esp + 4);
    if (fault_ && !faultEnds_) {  // the operation met a bus fault (a window mapped cached)
        faultEnds_ = true;
        return CallResult{Outcome::Kind::Exited, false, 0, 1, std::string(op.name) + ": " + *fault_};
    }
    switch (done.kind) {
        case Completion::Kind::Suspend:
            return CallResult{Outcome::Kind::Suspended, false, 0, 0, {}};
        case Completion::Kind::Exit:
            return CallResult{Outcome::Kind::Exited, false, 0, done.eax, done.why};
        case Completion::Kind::Stop:
            return CallResult{Outcome::Kind::Stopped, false, 0, 0, std::string(op.name) + ": " + done.why};
        case Completion::Kind::Return:
            break;
    }
    const uint32_t popped = op.cdecl ? 0 : op.argumentBytes;
    SetReg(UC_X86_REG_EAX, done.eax);
    SetReg(UC_X86_REG_EDX, done.edx);
    SetReg(UC_X86_REG_ESP, esp + 4 + popped);
    SetReg(UC_X86_REG_EIP, returnTo);
    // The caller pushed what the platform's decorated name declares.
    const auto* declared =
        std::find_if(std::begin(DeclaredOperations), std::end(DeclaredOperations),
                     [&](const DeclaredOperation& d) { return std::strcmp(d.name, op.name) == 0; });
    const int64_t pushed = declared == std::end(DeclaredOperations) ? -2 : declared->argumentBytes;
    if (pushed != (op.cdecl ? -1 : static_cast<int64_t>(op.argumentBytes))) {
        Frame frame{false, esp, static_cast<uint32_t>(std::max<int64_t>(pushed, 0)), returnTo, op.name};
        return CallResult{Outcome::Kind::Stopped, false, 0, 0, StackFault(frame, esp + 4 + popped)};
    }
    NoteLines();
    return std::nullopt;
}

// Runs the interrupt routine for every asserted line, one call after the other, on
// the interrupt thread's stack; the interrupted thread's context is put back after.
// A stop of the run is looked at between two calls: after it, the calls due are made,
// at most CallsAfterStop of them, so a line that stays asserted (a storm) ends with the
// bound or signal that stops the run.
std::optional<TargetCpu::Impl::CallResult> TargetCpu::Impl::DeliverInterrupts() {
    pending_ = false;
    RtInterruptRoutine routine = nullptr;
    void* context = nullptr;
    auto stopped = [](std::string why) {
        return CallResult{Outcome::Kind::Stopped, false, 0, 0, std::move(why)};
    };
    uint32_t callsAfterStop = 0;
    for (uint32_t calls = 0;; ++calls) {
        if (StopEndsProcess() && callsAfterStop++ == CallsAfterStop) {
            return CallResult{Outcome::Kind::Exited, false, 0, 1, {}};
        }
        if (!machine_.TakeInterrupt(routine, context)) {
            break;
        }
        if (calls == StormLimit) {
            return stopped("interrupt storm: the line stayed asserted through " + std::to_string(StormLimit) +
                           " routine calls");
        }
        const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(routine));
        const auto argument = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
        uc_context_save(uc_, interrupted_);
        inRoutine_ = true;
        CallResult result = Call(*interruptThread_, address, {argument}, "the interrupt routine");
        inRoutine_ = false;
        uc_context_restore(uc_, interrupted_);
        if (!result.returned) {
            if (result.kind == Outcome::Kind::Stopped || (result.kind == Outcome::Kind::Exited && fault_)) {
                return result;
            }
            return stopped("the interrupt routine parked or ended its thread");
        }
    }
    pending_ = false;  // no line is asserted now, whatever the routine's accesses noted
    return std::nullopt;
}

// A stop requested from a hook leaves the processor's instruction pointer where it
// was last written back, which inside a chain of blocks can be an earlier block; the
// hook records where the processor stands, and the run loop puts it there.
void TargetCpu::Impl::OnGate(uc_engine* uc, uint64_t address, uint32_t /*size*/, void* user) {
    static_cast<Impl*>(user)->stoppedAt_ = static_cast<uint32_t>(address);
    uc_emu_stop(uc);
}

// Called before a block runs: an interrupt is taken there, before its first instruction.
void TargetCpu::Impl::OnBlock(uc_engine* uc, uint64_t address, uint32_t /*size*/, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->pending_ && !self->inRoutine_ && (self->takeIn_ <= 1 || --self->takeIn_ == 0)) {
        self->stoppedAt_ = static_cast<uint32_t>(address);
        uc_emu_stop(uc);
    }
    if (++self->quietBlocks_ > QuietBlocks && !self->spinning_) [[unlikely]] {
        // A spin: the run loop puts the instruction count in place before this block.
        self->spinning_ = true;
        self->stoppedAt_ = static_cast<uint32_t>(address);
        uc_emu_stop(uc);
        return;
    }
    if (self->bulkPolls_ && !self->pending_) {
        self->TakePollInBulk(static_cast<uint32_t>(address));
    }
}

TargetCpu::Impl::Window* TargetCpu::Impl::WindowAt(uint32_t address) {
    if (lastWindow_ != nullptr && address - lastWindow_->base < lastWindow_->length) {
        return lastWindow_;
    }
    for (const auto& window : windows_) {
        if (address - window->base < window->length) {
            lastWindow_ = window.get();
            return lastWindow_;
        }
    }
    return nullptr;
}

// The iterations a poll would run while its read repeats, but the last: the reads are
// counted by the machine, the registers set to what the iterations leave, and the
// processor runs on from the start of the next iteration. Nothing is taken where the
// machine could not answer the read as a repeat (an event is due, another thread wants
// the lock, the read is not the last one made), nor once a stop was asked for.
void TargetCpu::Impl::TakePollInBulk(uint32_t address) {
    PollEntry& entry = polls_[(address >> 2) % PollCacheSize];
    if (entry.address != address) {
        uint8_t code[PollCodeBytes];
        entry.address = address;
        entry.loop.reset();
        for (const uint32_t length : {PollCodeBytes, PollCodeBytes / 2}) {
            if (Read(address, code, length)) {
                entry.loop = RecognisePollLoop(code, length, address);
                break;
            }
        }
    }
    if (!entry.loop || StopEndsProcess()) {
        return;
    }
    const PollLoop& loop = *entry.loop;
    const uint32_t at = Reg(RegisterOf(loop.base)) + static_cast<uint32_t>(loop.disp);
    Window* window = WindowAt(at);
    if (window == nullptr || !machine_.RepeatsLastRead(window->token, at - window->base)) {
        return;
    }
    const uint8_t value = machine_.RepeatedValue();
    const uint32_t counter = Reg(RegisterOf(loop.counter));
    const uint64_t due = IterationsBeforeTheLast(loop, value, counter);
    if (due == 0) {
        return;
    }
    const uint64_t taken = machine_.TakeRepeatedReads(window->token, at - window->base, due);
    if (taken == 0) {
        return;
    }
    SetReg(RegisterOf(loop.dest), DestAfter(loop, value));
    SetReg(RegisterOf(loop.counter), CounterAfter(loop, counter, taken));
    Moved();
}

// While the processor spins, each instruction costs virtual time: settled every
// SpinSlice instructions, after which a stop of the run or an interrupt due stops the
// processor before the next one.
void TargetCpu::Impl::OnSpinInstruction(uc_engine* uc, uint64_t address, uint32_t /*size*/, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (!self->spinning_ || address >= GateArea) {
        return;
    }
    if (++self->spinInstructions_ < SpinSlice) {
        return;
    }
    self->SettleSpin();
    const bool stop = self->stopRequested_.load(std::memory_order_relaxed);
    if (stop && self->inRoutine_) {
        self->StopHere(uc, "the interrupt routine was still running at EIP " + vornsim::HexText(address) +
                               " when the run was stopped: it spun without end");
    } else if (stop) {
        self->stoppedAtAccess_ = true;
        self->stoppedAt_ = static_cast<uint32_t>(address);
        uc_emu_stop(uc);
    } else if (!self->inRoutine_ && self->machine_.InterruptPending()) {
        self->pending_ = true;
        self->stoppedAt_ = static_cast<uint32_t>(address);
        uc_emu_stop(uc);
    }
}

void TargetCpu::Impl::SettleSpin() {
    const sim::Nanos cost = InstructionCost * spinInstructions_;
    spinInstructions_ = 0;
    machine_.AdvanceTo(machine_.Now() + cost);
}

void TargetCpu::Impl::OnException(uc_engine* uc, uint32_t vector, void* user) {
    auto* self = static_cast<Impl*>(user);
    uint32_t eip = self->Reg(UC_X86_REG_EIP);
    // Traps report the instruction after theirs; int3 and into are one byte long.
    if (vector == 3 || vector == 4) {
        eip -= 1;
    }
    const char* name = ExceptionName(vector);
    self->StopHere(uc, (name != nullptr ? std::string(name) : "interrupt " + std::to_string(vector)) +
                           " at EIP " + vornsim::HexText(eip));
}

bool TargetCpu::Impl::OnMemoryFault(uc_engine* uc, uc_mem_type type, uint64_t address, int /*size*/,
                                    int64_t /*value*/, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->StopHere(uc, "page fault at " + vornsim::HexText(address) + " (" + MemoryFaultKind(type) +
                           ") at EIP " + vornsim::HexText(self->Reg(UC_X86_REG_EIP)));
    return false;
}

// No simulated device decodes I/O ports (the boards' registers are memory windows), so
// an in or out would reach nothing on the target: it ends the process, naming the port.
uint32_t TargetCpu::Impl::OnPortIn(uc_engine* uc, uint32_t port, int /*size*/, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->StopHere(uc, "in from I/O port " + vornsim::HexText(port) + " at EIP " +
                           vornsim::HexText(self->Reg(UC_X86_REG_EIP)) +
                           ": no device decodes I/O ports; registers are reached through RtMapMemory");
    return 0xFFFF'FFFF;
}

void TargetCpu::Impl::OnPortOut(uc_engine* uc, uint32_t port, int /*size*/, uint32_t /*value*/, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->StopHere(uc, "out to I/O port " + vornsim::HexText(port) + " at EIP " +
                           vornsim::HexText(self->Reg(UC_X86_REG_EIP)) +
                           ": no device decodes I/O ports; registers are reached through RtMapMemory");
}

void TargetCpu::Impl::OnSysenter(uc_engine* uc, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->StopHere(uc, "sysenter at EIP " + vornsim::HexText(self->Reg(UC_X86_REG_EIP)) +
                           ": the platform is called through the imports, it has no system call entry");
}

uint64_t TargetCpu::Impl::OnWindowRead(uc_engine* uc, uint64_t offset, unsigned size, void* user) {
    auto* w = static_cast<Window*>(user);
    if (w->impl->StopsAtAccess(uc)) {
        return 0;
    }
    sim::Machine& m = w->impl->machine_;
    const auto at = static_cast<uint32_t>(offset);
    uint64_t value = 0;
    if (size == 1) {
        value = m.Read8(w->token, at);
    } else if (size == 4) {
        value = m.Read32(w->token, at);
    } else if (size == 8) {
        value = m.Read32(w->token, at) | static_cast<uint64_t>(m.Read32(w->token, at + 4)) << 32;
    } else {
        for (unsigned i = 0; i < size; ++i) {
            value |= static_cast<uint64_t>(m.Read8(w->token, at + i)) << (8 * i);
        }
    }
    w->impl->AfterAccess(uc);
    return value;
}

void TargetCpu::Impl::OnWindowWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                                    void* user) {
    auto* w = static_cast<Window*>(user);
    if (w->impl->StopsAtAccess(uc)) {
        return;
    }
    sim::Machine& m = w->impl->machine_;
    const auto at = static_cast<uint32_t>(offset);
    if (size == 1) {
        m.Write8(w->token, at, static_cast<uint8_t>(value));
    } else if (size == 4) {
        m.Write32(w->token, at, static_cast<uint32_t>(value));
    } else if (size == 8) {
        m.Write32(w->token, at, static_cast<uint32_t>(value));
        m.Write32(w->token, at + 4, static_cast<uint32_t>(value >> 32));
    } else {
        for (unsigned i = 0; i < size; ++i) {
            m.Write8(w->token, at + i, static_cast<uint8_t>(value >> (8 * i)));
        }
    }
    w->impl->AfterAccess(uc);
}

// ---- Platform operations ----------------------------------------------------------------

Completion TargetCpu::Impl::RtGetBusDataByOffset(uint32_t args) {
    const uint32_t buffer = Arg(args, 3);
    const uint32_t length = Arg(args, 5);
    if (Arg(args, 0) != RtPciConfiguration || length > MaxConfigRead) {
        return Completion::Value(0);
    }
    std::vector<uint8_t> bytes(length);
    const uint32_t read = machine_.ReadConfig(Arg(args, 1), Arg(args, 2), bytes.data(), Arg(args, 4), length);
    if (read != 0 && uc_mem_write(uc_, buffer, bytes.data(), length) != UC_ERR_OK) {
        return Completion::Stop("the buffer at " + vornsim::HexText(buffer) + " is not writable memory");
    }
    return Completion::Value(read);
}

Completion TargetCpu::Impl::RtTranslateBusAddress(uint32_t args) {
    const uint32_t spaceAt = Arg(args, 4);
    const uint32_t translatedAt = Arg(args, 5);
    uint32_t space = 0;
    if (!Read32(spaceAt, space)) {
        return Completion::Stop("the address space at " + vornsim::HexText(spaceAt) +
                                " is not readable memory");
    }
    if (Arg(args, 0) != RtPciBus || Arg(args, 1) != 0) {
        return Completion::Value(0);
    }
    uint64_t translated = 0;
    const int32_t ok = machine_.Translate(Arg64(args, 2), &space, &translated);
    if (ok != 0 && (!Write32(spaceAt, space) ||
                    uc_mem_write(uc_, translatedAt, &translated, sizeof translated) != UC_ERR_OK)) {
        return Completion::Stop("the results at " + vornsim::HexText(spaceAt) + " and " +
                                vornsim::HexText(translatedAt) + " are not writable memory");
    }
    return Completion::Value(static_cast<uint32_t>(ok));
}

Completion TargetCpu::Impl::RtMapMemory(uint32_t args) {
    const uint32_t length = Arg(args, 2);
    const uint32_t span = RoundUp(length, PageSize);
    if (length == 0 || static_cast<uint64_t>(nextWindow_) + span > WindowAreaEnd) {
        return Completion::Value(0);
    }
    void* token = machine_.Map(Arg64(args, 0), length, Arg(args, 3));
    if (token == nullptr) {
        return Completion::Value(0);
    }
    auto window = std::make_unique<Window>(Window{this, static_cast<uint8_t*>(token), nextWindow_, length});
    if (uc_mmio_map(uc_, window->base, span, &Impl::OnWindowRead, window.get(), &Impl::OnWindowWrite,
                    window.get()) != UC_ERR_OK) {
        machine_.Unmap(token);
        return Completion::Value(0);
    }
    // The window stays an I/O region after it is unmapped, so a late access reaches the
    // machine and is reported there as a bus fault, as on the host.
    taken_.emplace_back(window->base, static_cast<uint64_t>(window->base) + span);
    nextWindow_ = RoundUp(static_cast<uint64_t>(window->base) + span, WindowGap) + WindowGap;
    windows_.push_back(std::move(window));
    return Completion::Value(windows_.back()->base);
}

Completion TargetCpu::Impl::RtUnmapMemory(uint32_t args) {
    const uint32_t base = Arg(args, 0);
    for (const auto& window : windows_) {
        if (window->base == base) {
            return Completion::Value(static_cast<uint32_t>(machine_.Unmap(window->token)));
        }
    }
    return Completion::Value(0);
}

Completion TargetCpu::Impl::RtAttachInterruptVector(uint32_t args) {
    if (Arg(args, 5) != RtPciBus) {
        return Completion::Value(0);
    }
    // The machine keeps routine and context as they are and hands them back when the
    // line is asserted: here they are addresses of the processor.
    const auto routine = reinterpret_cast<RtInterruptRoutine>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<uintptr_t>(Arg(args, 2)));
    auto* context =
        reinterpret_cast<void*>(static_cast<uintptr_t>(Arg(args, 3)));  // NOLINT(performance-no-int-to-ptr)
    RtHandle handle = machine_.Attach(routine, context, Arg(args, 6), Arg(args, 7));
    if (handle == nullptr) {
        return Completion::Value(0);
    }
    attachments_.push_back(handle);
    NoteLines();
    return Completion::Value(FirstInterruptHandle + static_cast<uint32_t>(attachments_.size()) - 1);
}

Completion TargetCpu::Impl::RtReleaseInterruptVector(uint32_t args) {
    const uint32_t handle = Arg(args, 0);
    if (handle < FirstInterruptHandle || handle - FirstInterruptHandle >= attachments_.size()) {
        return Completion::Value(0);
    }
    return Completion::Value(
        static_cast<uint32_t>(machine_.Release(attachments_[handle - FirstInterruptHandle])));
}

Completion TargetCpu::Impl::RtGetClockTime(uint32_t args) {
    const uint32_t timeAt = Arg(args, 1);
    const uint64_t time = machine_.Now() / 100;
    if (uc_mem_write(uc_, timeAt, &time, sizeof time) != UC_ERR_OK) {
        return Completion::Stop("the time at " + vornsim::HexText(timeAt) + " is not writable memory");
    }
    return Completion::Value(1);
}

Completion TargetCpu::Impl::RtPrintf(uint32_t args) {
    std::string text;
    std::string why;
    if (!FormatTargetPrintf(
            Arg(args, 0), args + 4, [this](uint32_t at, void* out, uint32_t n) { return Read(at, out, n); },
            text, why)) {
        return Completion::Stop(why);
    }
    machine_.Print(text);
    return Completion::Value(static_cast<uint32_t>(text.size()));
}

Completion TargetCpu::Impl::GetCurrentThread(uint32_t /*args*/) {
    return Completion::Value(CurrentThreadHandle);
}

Completion TargetCpu::Impl::SuspendThread(uint32_t args) {
    if (Arg(args, 0) != CurrentThreadHandle || inRoutine_) {
        return Completion::Value(0xFFFF'FFFF);
    }
    return Completion{Completion::Kind::Suspend, 0, 0, {}};
}

Completion TargetCpu::Impl::ExitProcess(uint32_t args) {
    if (inRoutine_) {
        return Completion::Stop("called by the interrupt routine");
    }
    return Completion{Completion::Kind::Exit, Arg(args, 0), 0, {}};
}

// Time moves event by event, and an interrupt an event raises is taken before the
// next event, as the host's machine does it.
Completion TargetCpu::Impl::Sleep(uint32_t args) {
    if (std::optional<CallResult> end = SleepFor(Arg(args, 0))) {
        if (end->kind == Outcome::Kind::Exited) {
            return Completion{Completion::Kind::Exit, end->exitCode, 0, end->why};
        }
        return Completion{Completion::Kind::Stop, 0, 0, end->why};
    }
    return Completion::Value(0);
}

std::optional<TargetCpu::Impl::CallResult> TargetCpu::Impl::SleepFor(uint32_t milliseconds) {
    if (milliseconds == 0) {
        return std::nullopt;
    }
    Moved();
    const sim::Nanos target = machine_.Now() + static_cast<sim::Nanos>(milliseconds) * 1'000'000;
    while (machine_.Now() < target) {
        machine_.AdvanceTo(std::min(machine_.NextEventAt(), target));
        if (!inRoutine_ && machine_.InterruptPending()) {
            if (std::optional<CallResult> end = DeliverInterrupts()) {
                return end;
            }
        }
    }
    return std::nullopt;
}

Completion TargetCpu::Impl::RtssAttachProcessW(uint32_t args) {
    const uint32_t start = Arg(args, 2);
    if (process_ == nullptr || start == 0 || inRoutine_) {
        return Completion::Value(0);
    }
    process_->startRoutine = start;
    return Completion::Value(1);
}

// ---- TargetCpu ----------------------------------------------------------------------------

TargetCpu::TargetCpu(sim::Machine& machine, Options options)
    : impl_(std::make_unique<Impl>(machine, options)) {}
TargetCpu::~TargetCpu() = default;

const LoadedImage* TargetCpu::Load(const std::string& path, std::string& error,
                                   std::optional<uint32_t> base) {
    return impl_->Load(path, error, base);
}

Outcome TargetCpu::StartProcess(const LoadedImage& image) {
    return impl_->StartProcess(image);
}

void TargetCpu::RequestStop() {
    impl_->RequestStop();
}

bool TargetCpu::BeginHostProcess(std::string& why) {
    return impl_->BeginHostProcess(why);
}

TargetCpu::HostCall TargetCpu::CallExport(const LoadedImage& image, const std::string& name,
                                          const std::vector<ExportArg>& args) {
    return impl_->CallExport(image, name, args);
}

TargetCpu::HostCall TargetCpu::Sleep(uint32_t milliseconds) {
    return impl_->HostSleep(milliseconds);
}

void TargetCpu::EndHostProcess() {
    impl_->EndHostProcess();
}

bool TargetCpu::Read(uint32_t address, void* target, uint32_t length) {
    return impl_->Read(address, target, length);
}

}  // namespace rtss
