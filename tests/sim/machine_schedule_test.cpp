// The machine's schedule of timed parts: the earliest event runs first, parts due at
// the same time run in the order they were added, and a part whose next event
// changes, or that goes or comes while others run, is found where it now belongs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace vorntest {
namespace {

// A part with one event at a time, set from outside; running it writes its name and
// the time into a shared log and leaves it with no event unless `then` is set.
class Part final : public sim::TimedPart {
  public:
    Part(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

    sim::Nanos NextEventAt() override { return next_; }
    void RunUntil(sim::Nanos now) override {
        if (next_ > now) {
            return;
        }
        log_.push_back(name_ + "@" + std::to_string(next_));
        next_ = then_;
        then_ = UINT64_MAX;
        if (onRun_) {
            onRun_();
        }
    }

    void Set(sim::Nanos next, sim::Nanos then = UINT64_MAX) {
        next_ = next;
        then_ = then;
    }
    void OnRun(std::function<void()> action) { onRun_ = std::move(action); }

  private:
    std::string name_;
    std::vector<std::string>& log_;
    sim::Nanos next_ = UINT64_MAX;
    sim::Nanos then_ = UINT64_MAX;
    std::function<void()> onRun_;
};

class MachineScheduleTest : public ::testing::Test {
  protected:
    // Parts a..h, added in that order.
    MachineScheduleTest() {
        for (char c = 'a'; c <= 'h'; ++c) {
            parts_.push_back(std::make_unique<Part>(std::string(1, c), log_));
        }
    }
    ~MachineScheduleTest() override {
        for (auto& part : parts_) {
            machine_.RemoveTimedPart(part.get());
        }
    }
    MachineScheduleTest(const MachineScheduleTest&) = delete;
    MachineScheduleTest& operator=(const MachineScheduleTest&) = delete;

    Part& P(char c) { return *parts_[static_cast<size_t>(c - 'a')]; }
    void AddAll() {
        for (auto& part : parts_) {
            machine_.AddTimedPart(part.get());
        }
    }
    std::string Log() const {
        std::string out;
        for (const std::string& entry : log_) {
            out += (out.empty() ? "" : " ") + entry;
        }
        return out;
    }

    sim::Machine machine_;
    std::vector<std::string> log_;
    std::vector<std::unique_ptr<Part>> parts_;
};

TEST_F(MachineScheduleTest, EarliestFirstAndTheSameTimeInTheOrderAdded) {
    const sim::Nanos next[] = {50, 20, 50, 10, 20, 50, 70, 10};
    for (char c = 'a'; c <= 'h'; ++c) {
        P(c).Set(next[c - 'a']);
    }
    AddAll();
    EXPECT_EQ(machine_.NextEventAt(), 10U);
    machine_.Advance(100);
    EXPECT_EQ(Log(), "d@10 h@10 b@20 e@20 a@50 c@50 f@50 g@70");
    EXPECT_EQ(machine_.NextEventAt(), UINT64_MAX);
}

TEST_F(MachineScheduleTest, APartThatMovesIsFoundWhereItNowBelongs) {
    for (char c = 'a'; c <= 'h'; ++c) {
        P(c).Set(100 + 10 * static_cast<sim::Nanos>(c - 'a'), 1000);
    }
    AddAll();
    {
        std::lock_guard lock(machine_.Lock());
        P('g').Set(105);  // earlier than all but a
        machine_.Reschedule(&P('g'));
        P('a').Set(300);  // later than all
        machine_.Reschedule(&P('a'));
    }
    machine_.Advance(200);
    EXPECT_EQ(Log(), "g@105 b@110 c@120 d@130 e@140 f@150 h@170");
    EXPECT_EQ(machine_.NextEventAt(), 300U) << "a, then the second events at 1000";
    machine_.Advance(1000);
    EXPECT_EQ(Log(),
              "g@105 b@110 c@120 d@130 e@140 f@150 h@170 a@300 b@1000 c@1000 d@1000 e@1000 f@1000 h@1000")
        << "g and a, set anew, have no second event";
}

TEST_F(MachineScheduleTest, PartsThatComeOrGoWhileOthersRun) {
    P('a').Set(10);
    P('b').Set(20);
    P('c').Set(30);
    machine_.AddTimedPart(&P('a'));
    machine_.AddTimedPart(&P('b'));
    machine_.AddTimedPart(&P('c'));
    // a, when it runs, takes c off the machine and puts d on, due at once.
    P('d').Set(15);
    P('a').OnRun([this] {
        machine_.RemoveTimedPart(&P('c'));
        machine_.AddTimedPart(&P('d'));
    });
    // b moves itself to a later time while it runs.
    bool moved = false;
    P('b').OnRun([this, &moved] {
        if (!moved) {
            moved = true;
            P('b').Set(40);
            machine_.Reschedule(&P('b'));
        }
    });
    machine_.Advance(100);
    EXPECT_EQ(Log(), "a@10 d@15 b@20 b@40") << "c left before its time";
}

}  // namespace
}  // namespace vorntest
