// For the tests whose threads wait for one another's work: a wait that cannot starve
// the thread it waits for, and how much work a run under a sanitizer does.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace vorntest {

// A wait for another thread's work: a few yields first (on an idle host the work is
// usually done by then), then short sleeps. A thread that only yields in a loop stays
// runnable: on a host core shared with busy processes it takes a slice at every turn
// and starves the threads it waits for, where a sleeper leaves them the core.
class Backoff {
  public:
    void Wait() {
        if (turns_ < YieldTurns) {
            ++turns_;
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(Rest);
        }
    }
    // The work came: the next wait starts with yields again.
    void Reset() { turns_ = 0; }

    static constexpr auto Rest = std::chrono::microseconds(50);

  private:
    static constexpr uint32_t YieldTurns = 16;
    uint32_t turns_ = 0;
};

// Whether this build runs under a sanitizer: the load tests then do a share of their
// work, every path still crossed, at a twentieth or so of the speed. GCC names the
// sanitizers by macros, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORNTEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORNTEST_SANITIZED 1
#endif
#endif
#ifdef VORNTEST_SANITIZED
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

}  // namespace vorntest
