// The plot's layout: time ticks at round steps in a unit that fits the range, and
// labels packed into rows so that none touches another.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/report/plot_svg.h"

namespace {

struct TickCase {
    const char* name;
    double from;  // s
    double to;
    double pixels;
    const char* unit;
    std::vector<std::string> labels;
};

TEST(PlotTest, TicksAreRoundStepsInAUnitThatFitsTheRange) {
    const std::vector<TickCase> cases = {
        {"the default run's 1.3 s", 0, 1.317, 820, "s", {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0", "1.2"}},
        {"a whole 87 s run", 0, 87.47, 820, "s", {"0", "10", "20", "30", "40", "50", "60", "70", "80"}},
        {"30 ms", 0, 0.0293, 820, "ms", {"0", "5", "10", "15", "20", "25"}},
        {"a window not starting at 0", 0.00045, 0.01255, 820, "ms", {"2", "4", "6", "8", "10", "12"}},
        {"under a millisecond",
         0.0125,
         0.0132,
         820,
         "µs",
         {"12500", "12600", "12700", "12800", "12900", "13000", "13100", "13200"}},
        {"a narrow axis takes longer steps", 0, 1, 100, "s", {"0.0", "0.5", "1.0"}},
    };
    for (const TickCase& c : cases) {
        const vornsim::TimeTicks ticks = vornsim::NiceTicks(c.from, c.to, c.pixels);
        EXPECT_EQ(ticks.unit, c.unit) << c.name;
        EXPECT_EQ(ticks.labels, c.labels) << c.name;
        ASSERT_EQ(ticks.at.size(), ticks.labels.size()) << c.name;
        for (const double at : ticks.at) {
            EXPECT_GE(at, c.from - 1e-12) << c.name;
            EXPECT_LE(at, c.to + 1e-12) << c.name;
        }
        // Neighbouring labels, centred on their ticks, keep clear of each other.
        for (size_t i = 1; i < ticks.at.size(); ++i) {
            const double apart = (ticks.at[i] - ticks.at[i - 1]) / (c.to - c.from) * c.pixels;
            const double half =
                (vornsim::TextWidth(ticks.labels[i], 12) + vornsim::TextWidth(ticks.labels[i - 1], 12)) / 2;
            EXPECT_GT(apart, half) << c.name << " at " << ticks.labels[i];
        }
    }
}

TEST(PlotTest, LabelsOfCloseMarksGetRowsOfTheirOwn) {
    // Five labels 2 px apart, one far off, and one that fits after the first.
    const std::vector<std::pair<double, double>> boxes = {{100, 180}, {102, 150}, {104, 200}, {106, 130},
                                                          {108, 170}, {500, 560}, {190, 220}};
    const std::vector<int> rows = vornsim::PackLabels(boxes, 6, 4);
    EXPECT_EQ(rows, (std::vector<int>{0, 1, 2, 3, -1, 0, 0}));
    for (size_t i = 0; i < boxes.size(); ++i) {
        for (size_t j = i + 1; j < boxes.size(); ++j) {
            if (rows[i] >= 0 && rows[i] == rows[j]) {
                EXPECT_TRUE(boxes[i].second + 6 <= boxes[j].first || boxes[j].second + 6 <= boxes[i].first)
                    << "labels " << i << " and " << j << " overlap in row " << rows[i];
            }
        }
    }
}

// The load line's columns: each frame's busy time lands in the columns it overlaps,
// a merged span's spread evenly; a range that starts late sees only what reaches in.
TEST(PlotTest, LoadColumnsShareOutEachSpansBusyTime) {
    using Span = vornsim::RunTimeline::BusySpan;
    const std::vector<Span> spans = {{0, 100, 100}, {150, 250, 100}, {400, 800, 200}, {900, 950, 50}};
    const std::vector<double> whole = vornsim::LoadPerColumn(spans, 0, 800, 8);
    EXPECT_EQ(whole, (std::vector<double>{1.0, 0.5, 0.5, 0.0, 0.5, 0.5, 0.5, 0.5}));
    const std::vector<double> late = vornsim::LoadPerColumn(spans, 200, 600, 2);
    EXPECT_EQ(late, (std::vector<double>{0.25, 0.5}));
}

}  // namespace
