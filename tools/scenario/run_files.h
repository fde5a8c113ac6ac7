// The files a run reads and writes, checked before any output is opened: an input
// must be a regular file or a pipe, and no two roles may name the same file (by
// device and inode, so hard links, symbolic links and /dev/std* count as the same
// file), since opening an output truncates it and two writers corrupt each other.
#pragma once

#include <sys/types.h>

#include <functional>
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

// Which file a path named when it was looked at.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// An input of the run as it was when the run was set up.
struct InputIdentity {
    std::string role;
    std::string path;
    FileIdentity id;
};

// The identities of the inputs among `files` (those that cannot be looked at are left
// out: they were refused or will be).
std::vector<InputIdentity> InputIdentities(const std::vector<RunFile>& files);

// The outputs among `files` that the user named as symbolic links (the only ones an
// open may follow a link for).
std::vector<std::string> OutputsNamedAsLinks(const std::vector<RunFile>& files);

// How an output is opened. Waiting for the reader of a FIFO: `waiting` is told once,
// `stopped` is looked at a few times a second and ends the wait once it says so.
struct OutputOpening {
    std::function<void()> waiting;
    std::function<bool()> stopped;
    bool wait = true;   // false: a FIFO without a reader is refused
    bool empty = true;  // false: a regular file keeps what it holds until written
};

// Opens the output `path` for writing, once, for the whole run. A name not among
// `links` is opened without following a symbolic link (one put in its place is
// refused); whatever is opened is compared with every input by device and inode
// before a byte of it changes; a regular file is then locked for the run (a write lock
// on the whole file, so a second run writing it is refused with the process holding
// it) and emptied (unless `how` says not). A FIFO waits for its reader as `how`
// says. Returns the descriptor
// (non-blocking cleared) and its identity, or -1 with a one-line reason.
int OpenOutput(const std::string& role, const std::string& path, const std::vector<InputIdentity>& inputs,
               const std::vector<std::string>& links, const OutputOpening& how, FileIdentity& opened,
               std::string& error);

// True when `path` still names the file opened as `opened` (the file was not removed,
// its directory with it, nor replaced). False with a one-line reason.
bool StillAtPath(const std::string& role, const std::string& path, const FileIdentity& opened,
                 std::string& error);

}  // namespace vornsim
