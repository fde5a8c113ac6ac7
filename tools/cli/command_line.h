// The runner's command line: every option, its help text, its range and the
// combinations it refuses, in one table (command_line.cpp).
#pragma once

#include <string>

#include "tools/report/report_options.h"
#include "tools/run/bus_tool_options.h"
#include "tools/run/runner.h"

namespace vornsim {

struct CommandLine {
    RunnerOptions options;
    BusToolOptions tools;
    ReportOptions report;
    bool help = false;         // -h/--help: print HelpText() and end
    bool version = false;      // --version: print VersionText() and end
    std::string scenario;      // --scenario: the file, read into options.scenario
    std::string error;         // one line, set for a bad command line
    bool errorInFile = false;  // the error is in a file the command line names
};

// Parses the arguments; a bad one leaves `error` set and the options undefined.
CommandLine ParseCommandLine(int argc, const char* const argv[]);

// What --help prints.
std::string HelpText();
// What --version prints, without the newline.
std::string VersionText();

}  // namespace vornsim
