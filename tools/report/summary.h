// The summary a bench engineer reads after the run: the runner's figures, then those
// of the outside tools (traces, replay, slcan terminals).
#pragma once

#include <cstdio>

#include "tools/links/tool_figures.h"
#include "tools/run/runner.h"

namespace vornsim {

void PrintSummary(const RunResult& result, const RunnerOptions& options, std::FILE* out);
void PrintToolSummary(const ToolFigures& figures, std::FILE* out);

}  // namespace vornsim
