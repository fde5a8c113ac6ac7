// The figures of a run as one JSON object, for scripts and tests that assert on a run
// without reading the summary's text.
#pragma once

#include <string>

#include "tools/links/tool_figures.h"
#include "tools/run/runner.h"

namespace vornsim {

// The object: the run's times and end, the library and the client, per bus and per
// port the figures the summary prints, and those of the traces, the replay and each
// slcan terminal of the run.
std::string StatsJson(const RunResult& result, const RunnerOptions& options, const ToolFigures& tools);

}  // namespace vornsim
