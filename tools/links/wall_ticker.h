// Runs a task on a thread of its own at a steady pace of wall time while a run goes
// on: the first time `first` after it starts, then every `period`, until it is
// stopped (or destroyed). Stopping wakes the thread at once and waits for a task in
// progress to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace vornsim {

class WallTicker {
  public:
    using Duration = std::chrono::steady_clock::duration;

    WallTicker(Duration first, Duration period, std::function<void()> task)
        : thread_([this, first, period, task = std::move(task)] {
              auto next = std::chrono::steady_clock::now() + first;
              std::unique_lock lock(mu_);
              while (!wake_.wait_until(lock, next, [this] { return done_; })) {
                  lock.unlock();
                  task();
                  lock.lock();
                  next += period;
              }
          }) {}

    ~WallTicker() { Stop(); }
    WallTicker(const WallTicker&) = delete;
    WallTicker& operator=(const WallTicker&) = delete;

    void Stop() {
        if (!thread_.joinable()) {
            return;
        }
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mu_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the members it uses are there
};

}  // namespace vornsim
