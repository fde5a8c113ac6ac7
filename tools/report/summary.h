// The summary a bench engineer reads after the run: the runner's figures, then those
// of the outside tools (traces, replay, slcan terminals).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/links/tool_figures.h"
#include "tools/run/runner.h"

namespace vornsim {

void PrintSummary(const RunResult& result, const RunnerOptions& options, std::FILE* out);

// "1 frame", "2 frames": a count with its noun, singular or plural.
std::string Counted(uint64_t count, const std::string& thing);

// What the summary adds to a bus's rate when its frames ran at another rate: "" or
// " (the scenario's rate; its frames ran at 500 kbit/s)".
std::string OtherRatesText(const BusFigures& bus);
void PrintToolSummary(const ToolFigures& figures, std::FILE* out);

}  // namespace vornsim
