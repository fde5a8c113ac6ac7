// The simulated platform's processes: each one's entry on a thread of its own, and the
// table of those a machine started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtx.h"
#include "sim/machine/access_path.h"

namespace sim {

class Machine;

// A process of the simulated platform: its entry runs on a thread of its own.
class Process {
  public:
    enum class State { Starting, Running, Suspended, Exited };
    using Entry = int32_t(RTAPI*)(uint32_t first, void* second);

    const std::string& Name() const { return name_; }
    State GetState();
    std::optional<uint32_t> ExitCode();
    // Waits until the main thread has parked itself or the process has exited.
    State WaitSettled();
    // Waits until the process has exited; returns its exit code.
    uint32_t WaitExit();
    // Resumes a suspended main thread.
    void Resume();
    // Ends the process from outside (its main thread stops where it is parked).
    void Terminate();
    // Ends the process from outside with exit code `code`: where its main thread is
    // parked, or else at its next platform call or register access made from outside
    // the machine (an interrupt routine run inline inside an access goes on to its end).
    void Stop(uint32_t code);

  private:
    friend class Machine;
    friend class ProcessTable;
    friend struct ProcessAccess;
    Process(Machine& machine, std::string name, Entry entry);
    void Run();

    std::string name_;
    Entry entry_;
    RtssStartRoutine start_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::Starting;
    std::optional<uint32_t> exitCode_;
    bool resume_ = false;
    bool terminate_ = false;
    Machine& machine_;
    std::atomic<bool> stop_{false};
    uint32_t stopCode_ = 0;  // written before stop_ is set
    std::jmp_buf exitJump_{};
    std::thread thread_;
};

// The processes a machine started, and whether any was asked to stop (the platform
// calls read that on every call, so it is one relaxed load).
class ProcessTable {
  public:
    ProcessTable() = default;
    ~ProcessTable() = default;
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // Called under the machine lock.
    void Add(std::shared_ptr<Process> process) { processes_.push_back(std::move(process)); }
    bool StopPending() const { return stopPending_.load(std::memory_order_relaxed); }
    void MarkStopPending() { stopPending_.store(true, std::memory_order_release); }
    // Terminates every process and waits for its thread; the caller must not keep `lock`.
    void EndAll(const SimLock& lock);

  private:
    std::vector<std::shared_ptr<Process>> processes_;
    std::atomic<bool> stopPending_{false};
};

}  // namespace sim
