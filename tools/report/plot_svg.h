// The picture of a run as a self-contained SVG: a panel of load per bus, a panel per
// port with its ring fill and error counters, a mark for each scripted event and each
// error state change, a time axis with ticks at round steps, and a legend.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/report/report_options.h"
#include "tools/report/run_timeline.h"

namespace vornsim {

// The ticks of a time axis from `from` to `to` seconds drawn `pixels` wide: a step of
// 1, 2 or 5 times a power of ten in the unit that fits the span (s from 1 s, ms from
// 1 ms, µs below), the smallest whose labels keep clear of each other.
struct TimeTicks {
    std::string unit;        // "s", "ms" or "µs"
    double step = 0;         // in the unit
    std::vector<double> at;  // in seconds
    std::vector<std::string> labels;
};
TimeTicks NiceTicks(double from, double to, double pixels);

// A text's width in pixels at `size` pixels, as the plot's font (DejaVu Sans, wider
// than most sans-serif fonts) sets it.
double TextWidth(std::string_view text, double size);

// Rows for labels given as [left, right] boxes in pixels: each goes into the first row
// where it keeps `gap` clear of every label already there; -1 when none of `rows` has
// room.
std::vector<int> PackLabels(const std::vector<std::pair<double, double>>& boxes, double gap, int rows);

// A bus's load in each of `columns` equal slices of [from, to): the share of the slice
// its spans were busy, a merged span's busy time spread evenly over it.
std::vector<double> LoadPerColumn(const std::vector<RunTimeline::BusySpan>& spans, sim::Nanos from,
                                  sim::Nanos to, size_t columns);

// The range a plot shows by default, in seconds: from the first to the last moment
// anything changed (traffic, a counter, a ring's fill, an error state, a scripted
// event, a cable), with 5 % of that span on each side, within the run, and from the
// run's start where that adds less than a quarter of the width; the whole run when
// nothing changed.
std::pair<double, double> DefaultPlotRange(const RunTimeline& timeline, const RunResult& result);

// The picture, of `range` or else of the default range. Each panel carries its axes as data-* attributes (x0,
// x1 in pixels for t0, t1 in s; y0, y1 and the values v1 at y1) so that a test can find a point of the run in
// it. `note` receives what the user should know about the range (empty if nothing).
std::string PlotSvg(const RunTimeline& timeline, const RunResult& result,
                    const std::optional<PlotRange>& range = std::nullopt, std::string* note = nullptr);

}  // namespace vornsim
