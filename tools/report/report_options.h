// What the runner reports beside the summary, as the command line sets it.
#pragma once

#include <string>

namespace vornsim {

// When the progress line shows.
enum class Progress {
    Auto,    // a progress line on stderr when it is a terminal
    Always,  // a progress line on stderr, one line a report
    Never,
};
struct ReportOptions {
    std::string stats;  // the run's figures as JSON
    std::string plot;   // the run's timeline as SVG
    Progress progress = Progress::Auto;
};

}  // namespace vornsim
