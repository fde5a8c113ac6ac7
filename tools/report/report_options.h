// What the runner reports beside the summary, as the command line sets it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vornsim {

// When the progress line shows.
enum class Progress {
    Auto,    // a progress line on stderr when it is a terminal
    Always,  // a progress line on stderr, one line a report
    Never,
};
// The span of virtual time a plot is asked to show, in nanoseconds from the start of
// the run; a side left unset is the run's start or its end.
struct PlotRange {
    std::optional<uint64_t> from;
    std::optional<uint64_t> to;
};
struct ReportOptions {
    std::string stats;                   // the run's figures as JSON
    std::string plot;                    // the run's timeline as SVG
    std::optional<PlotRange> plotRange;  // unset: the span in which anything changed
    Progress progress = Progress::Auto;
};

}  // namespace vornsim
