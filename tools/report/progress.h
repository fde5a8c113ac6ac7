// A progress line on stderr while a long run goes on: virtual time, frames, the
// client's state, at most once a second and only after the run has taken a while.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "tools/links/wall_ticker.h"
#include "tools/report/report_options.h"
#include "tools/run/runner.h"

namespace vornsim {

class ProgressLine {
  public:
    static constexpr int FirstAfterSeconds = 2;

    // Shows the line on `out` as `mode` asks: auto shows it when `out` is a terminal
    // that stdout does not write to (the console has that screen to itself).
    ProgressLine(Runner& runner, Progress mode, std::FILE* out);
    // Ends the line (clearing it on a terminal).
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // The text of one line.
    static std::string Text(const Runner::Live& live, const std::string& client);

  private:
    // Notes the virtual time every 10 ms of it, from inside the machine, so the line
    // never waits for the machine lock.
    class Clock final : public sim::TimedPart {
      public:
        static constexpr sim::Nanos Period = 10'000'000;
        sim::Nanos NextEventAt() override { return next_; }
        void RunUntil(sim::Nanos now) override {
            now_.store(now, std::memory_order_relaxed);
            next_ = now + Period;
        }
        std::atomic<sim::Nanos> now_{0};
        sim::Nanos next_ = 0;
    };

    void Show();

    Runner& runner_;
    std::FILE* out_;
    Clock clock_;
    sim::Nanos start_ = 0;
    bool inPlace_ = false;  // redrawn in place on a terminal, else one line each time
    bool shown_ = false;
    std::unique_ptr<WallTicker> ticker_;  // shows the line once a second
};

}  // namespace vornsim
