#include "sim/machine/machine.h"

#include <csetjmp>
#include <mutex>

#include "sim/machine/machine_parts.h"

namespace sim {

namespace {
thread_local Process* currentProcess = nullptr;
}  // namespace

// ---- Processes ----------------------------------------------------------------------

std::shared_ptr<Process> Machine::StartProcess(const std::string& name, Process::Entry entry) {
    std::shared_ptr<Process> process(new Process(*this, name, entry));
    {
        std::lock_guard lock(mu_);
        processes_.Add(process);
    }
    process->thread_ = std::thread([p = process.get()] { p->Run(); });
    return process;
}

void ProcessTable::EndAll(const SimLock& lock) {
    for (auto& process : processes_) {
        process->Terminate();
        if (process->thread_.joinable()) {
            lock.CheckNotKeptHere("ending a machine's processes");
            process->thread_.join();
        }
    }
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
    // ExitProcess, a stop and a termination of a parked main thread jump back here,
    // destroying nothing on the way. The process's own frames are plain C-style code,
    // and the simulator's own leave nothing alive: a stop is taken only where a
    // platform call or access begins, before it builds anything, never inside the
    // machine or an interrupt routine run inline, and a parked thread leaves its wait
    // before it jumps.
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
    machine_.Lock().CheckNotKeptHere("waiting for a process to settle");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return state_ == State::Suspended || state_ == State::Exited; });
    return state_;
}

uint32_t Process::WaitExit() {
    machine_.Lock().CheckNotKeptHere("waiting for a process to exit");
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
    machine_.processes_.MarkStopPending();
    // A process that keeps the machine lock meets its stop point at its next access.
    machine_.mu_.MarkWantedForGood();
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
            p.machine_.Lock().CheckNotKeptHere("a suspended main thread");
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

    // Whether the process stops here. Inside the machine the jump would leave the lock
    // taken; inside an interrupt routine run inline (its accesses come here too) it
    // would cut the routine short and leave the delivery that called it half done: the
    // routine goes on to its end, and the process stops at its next call after it.
    static bool StopDue(Process& p, const SimLock& lock) {
        return p.stop_.load(std::memory_order_acquire) && !lock.CallerInSection() &&
               !machine_parts::inRoutine;
    }

    [[noreturn]] static void Stop(Process& p) {
        uint32_t code = 0;
        {
            std::lock_guard guard(p.mu_);
            code = p.stopCode_;
        }
        Exit(p, code);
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
    if (currentProcess != nullptr && &currentProcess->machine_ == this &&
        ProcessAccess::StopDue(*currentProcess, mu_)) {
        // The interrupts due are served first, as a run that went on would serve them:
        // the frames the run carried are taken by the routine before it ends.
        ServeInterruptsBeforeStop();
        ProcessAccess::Stop(*currentProcess);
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

}  // namespace sim
