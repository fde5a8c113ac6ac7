// The timeline's record of error state changes stays bounded however often a port's
// counters cross a limit, and what it keeps still tells each port's course.
#include <gtest/gtest.h>

#include <vector>

#include "tools/report/run_timeline.h"

namespace {

using vornsim::ErrorState;
using vornsim::RunTimeline;
using Change = RunTimeline::StateChange;

// Records the changes as the timeline does: appended, thinned when full.
struct Record {
    std::vector<Change> changes;
    sim::Nanos span = RunTimeline::FirstPeriod;

    void Add(const Change& change) {
        changes.push_back(change);
        if (changes.size() >= RunTimeline::MaxStateChanges) {
            span = RunTimeline::ThinStateChanges(changes, span, RunTimeline::MaxStateChanges / 2);
        }
    }
};

TEST(TimelineTest, StateChangesStayBoundedAndKeepEachPortsCourse) {
    Record record;
    // Port 1 flaps between warning and active every 10 us for 10 s (a million changes);
    // port 2 goes passive once and back once, 8 s apart.
    constexpr sim::Nanos Flap = 10'000;
    constexpr uint64_t Flaps = 1'000'000;
    for (uint64_t i = 0; i < Flaps; ++i) {
        const sim::Nanos at = i * Flap;
        record.Add(Change{at, 0, 1, i % 2 == 0 ? ErrorState::Warning : ErrorState::Active});
        if (i == Flaps / 10 || i == Flaps * 9 / 10) {
            record.Add(Change{at + 1, 0, 2, i == Flaps / 10 ? ErrorState::Passive : ErrorState::Active});
        }
        ASSERT_LT(record.changes.size(), RunTimeline::MaxStateChanges);
    }
    const std::vector<Change>& kept = record.changes;
    ASSERT_FALSE(kept.empty());
    std::vector<Change> port2;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(kept[i - 1].at, kept[i].at) << "kept out of time order at " << i;
        }
        if (kept[i].port == 2) {
            port2.push_back(kept[i]);
        }
    }
    // The quiet port loses nothing to the noisy one.
    ASSERT_EQ(port2.size(), 2U);
    EXPECT_EQ(port2[0].state, ErrorState::Passive);
    EXPECT_EQ(port2[1].state, ErrorState::Active);
    // The noisy port's last change is the state it ended in, and its marks still cover
    // the run: one at least in every tenth of it.
    const Change& last = kept.back().port == 1 ? kept.back() : kept[kept.size() - 2];
    EXPECT_EQ(last.state, ErrorState::Active);
    EXPECT_EQ(last.at, (Flaps - 1) * Flap);
    for (uint64_t tenth = 0; tenth < 10; ++tenth) {
        const sim::Nanos from = tenth * Flaps * Flap / 10;
        const sim::Nanos to = from + Flaps * Flap / 10;
        bool marked = false;
        for (const Change& c : kept) {
            marked = marked || (c.port == 1 && c.at >= from && c.at < to);
        }
        EXPECT_TRUE(marked) << "no change of port 1 kept in tenth " << tenth;
    }
}

TEST(TimelineTest, ChangesUnderTheBoundAreKeptAsTheyCame) {
    std::vector<Change> changes = {
        {0, 0, 1, ErrorState::Warning}, {5, 0, 1, ErrorState::Passive}, {9, 0, 1, ErrorState::BusOff}};
    const std::vector<Change> before = changes;
    EXPECT_EQ(RunTimeline::ThinStateChanges(changes, RunTimeline::FirstPeriod, 3), RunTimeline::FirstPeriod);
    ASSERT_EQ(changes.size(), before.size());
    for (size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].at, before[i].at);
        EXPECT_EQ(changes[i].state, before[i].state);
    }
}

}  // namespace
