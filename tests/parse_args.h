// Parses a runner command line given as strings, the program name in front.
#pragma once

#include <string>
#include <vector>

#include "tools/cli/command_line.h"

namespace vorntest {

inline vornsim::CommandLine ParseArgs(const std::vector<std::string>& args) {
    std::vector<const char*> argv = {"vorncan-sim"};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    return vornsim::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

}  // namespace vorntest
