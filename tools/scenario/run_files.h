// The files a run reads and writes, checked before any output is opened: an input
// must be a regular file or a pipe, and no two roles may name the same file (by
// device and inode, so hard links, symbolic links and /dev/std* count as the same
// file), since opening an output truncates it and two writers corrupt each other.
#pragma once

#include <string>
#include <vector>

namespace vornsim {

struct RunFile {
    std::string role;  // how the user named it: "--trace", "the console on stdout", ...
    std::string path;
    bool input = false;
    bool own = false;  // one of the runner's own streams: these may share a file
};

// What kind of input a path is.
enum class InputKind { Regular, Pipe };

// Checks that `path` can serve as an input: a regular file or a pipe (FIFO). False
// with a one-line reason otherwise (missing, a directory, a device, ...); `what` names
// the file the run expects there, for the directory's message.
bool CheckInput(const std::string& path, InputKind& kind, std::string& error,
                const std::string& what = "a candump log");

// True when `path` names a FIFO (opening it waits for the other side).
bool IsFifo(const std::string& path);

// Refuses any file that two of `files` name (an output that is an input or another
// output). Character devices that are not terminals (/dev/null) may be shared.
// False with a one-line reason.
bool CheckDistinct(const std::vector<RunFile>& files, std::string& error);

}  // namespace vornsim
