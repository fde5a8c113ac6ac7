// The timeline's record of error state changes stays bounded however often a port's
// counters cross a limit, and what it keeps still tells each port's course.
#include <gtest/gtest.h>

#include <algorithm>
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

// A port's counters that change at every point for a long run: the points stay
// bounded, and in every span they were thinned to, the lowest and highest TXERR and
// RXERR and the value the span ends with are those of the full record.
TEST(TimelineTest, CounterPointsStayBoundedAndKeepEveryPeak) {
    using Point = RunTimeline::CounterPoint;
    std::vector<Point> all;
    std::vector<Point> kept;
    sim::Nanos span = RunTimeline::FirstPeriod;
    constexpr uint64_t Points = 300'000;
    for (uint64_t i = 0; i < Points; ++i) {
        // TXERR saw-tooths (up by 8, down by 1) with one lone peak at 255; RXERR climbs slowly.
        const auto tx = static_cast<uint8_t>(i == 123'457 ? 255 : (i % 9 == 0 ? 8 * (i % 13) : i % 97));
        const auto rx = static_cast<uint8_t>(i / 1000 % 128);
        const Point point{i * 10'000, tx, rx};
        all.push_back(point);
        kept.push_back(point);
        if (kept.size() >= RunTimeline::MaxCounterPoints) {
            span = RunTimeline::ThinCounterPoints(kept, span, RunTimeline::MaxCounterPoints / 2);
        }
        ASSERT_LT(kept.size(), RunTimeline::MaxCounterPoints);
    }
    ASSERT_GT(span, RunTimeline::FirstPeriod);
    struct Extremes {
        uint8_t lowTx = 255, highTx = 0, lowRx = 255, highRx = 0;
        Point last{};
        bool operator==(const Extremes& o) const {
            return lowTx == o.lowTx && highTx == o.highTx && lowRx == o.lowRx && highRx == o.highRx &&
                   last.at == o.last.at && last.tx == o.last.tx && last.rx == o.last.rx;
        }
    };
    const auto bySpan = [span](const std::vector<Point>& points) {
        std::vector<Extremes> spans(points.back().at / span + 1);
        for (const Point& p : points) {
            Extremes& e = spans[p.at / span];
            e.lowTx = std::min(e.lowTx, p.tx);
            e.highTx = std::max(e.highTx, p.tx);
            e.lowRx = std::min(e.lowRx, p.rx);
            e.highRx = std::max(e.highRx, p.rx);
            e.last = p;
        }
        return spans;
    };
    const std::vector<Extremes> want = bySpan(all);
    const std::vector<Extremes> got = bySpan(kept);
    ASSERT_EQ(got.size(), want.size());
    for (size_t n = 0; n < want.size(); ++n) {
        EXPECT_TRUE(got[n] == want[n]) << "span " << n << " of " << span << " ns";
    }
    for (size_t i = 1; i < kept.size(); ++i) {
        ASSERT_LT(kept[i - 1].at, kept[i].at) << "out of time order at " << i;
    }
}

// A bus's record of busy spans stays bounded over a long run of frames and keeps
// every nanosecond of busy time, in spans that stay in time order.
TEST(TimelineTest, BusySpansStayBoundedAndKeepTheBusyTime) {
    using Span = RunTimeline::BusySpan;
    std::vector<Span> spans;
    sim::Nanos cell = RunTimeline::FirstBusyCell;
    sim::Nanos total = 0;
    sim::Nanos at = 0;
    for (uint64_t i = 0; i < 200'000; ++i) {
        // Bursts of 100 frames of 111 us, then 50 ms of quiet.
        at += i % 100 == 0 ? 50'000'000 : 0;
        spans.push_back(Span{at, at + 111'000, 111'000});
        total += 111'000;
        at += 111'000;
        if (spans.size() >= RunTimeline::MaxBusySpans) {
            cell = RunTimeline::ThinBusySpans(spans, cell, RunTimeline::MaxBusySpans / 2);
        }
        ASSERT_LT(spans.size(), RunTimeline::MaxBusySpans);
    }
    sim::Nanos kept = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        kept += spans[i].busy;
        EXPECT_LE(spans[i].busy, spans[i].to - spans[i].from) << "span " << i;
        if (i > 0) {
            EXPECT_LE(spans[i - 1].to, spans[i].from) << "span " << i << " overlaps the one before";
        }
    }
    EXPECT_EQ(kept, total);
    // The quiet between the bursts is kept: no span reaches across it.
    EXPECT_LT(cell, 50'000'000U);
}

}  // namespace
