#include "tools/scenario/run_files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace vornsim {
namespace {

// The identity of the file a path names, or of the file it would create: the
// directory it would be made in and its name there.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // empty for a file that exists
    bool shareable = false;

    bool operator==(const Identity& other) const {
        return device == other.device && inode == other.inode && name == other.name;
    }
};

// Linux's terminal devices: the virtual consoles and serial ports (4), /dev/tty and
// /dev/console (5), and the pseudo-terminals (136..143).
constexpr unsigned TtyMajor = 4;
constexpr unsigned TtyAuxMajor = 5;
constexpr unsigned PtsMajorFirst = 136;
constexpr unsigned PtsMajorLast = 143;

bool IsTerminal(const struct stat& info) {
    const unsigned kind = major(info.st_rdev);
    return kind == TtyMajor || kind == TtyAuxMajor || (kind >= PtsMajorFirst && kind <= PtsMajorLast);
}

std::optional<Identity> IdentityOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        Identity id{info.st_dev, info.st_ino, {}, false};
        // Devices such as /dev/null take any number of writers; a terminal does not
        // (two streams on it interleave).
        id.shareable = S_ISCHR(info.st_mode) && !IsTerminal(info);
        return id;
    }
    if (errno != ENOENT) {
        return std::nullopt;
    }
    // Not there yet: the same name in the same directory, however the directory is
    // reached, is the same file once made.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (stat(dir.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return Identity{info.st_dev, info.st_ino, name, false};
}

}  // namespace

bool CheckInput(const std::string& path, InputKind& kind, std::string& error, const std::string& what) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        error = path + " is a directory, not " + what;
        return false;
    }
    if (S_ISREG(info.st_mode)) {
        kind = InputKind::Regular;
    } else if (S_ISFIFO(info.st_mode)) {
        kind = InputKind::Pipe;
    } else {
        error = path + " is not a regular file or a pipe";
        return false;
    }
    if (access(path.c_str(), R_OK) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool IsFifo(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

bool CheckDistinct(const std::vector<RunFile>& files, std::string& error) {
    std::vector<std::optional<Identity>> ids;
    ids.reserve(files.size());
    for (const RunFile& file : files) {
        ids.push_back(IdentityOf(file.path));
    }
    for (size_t i = 0; i < files.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (!ids[i] || !ids[j] || !(*ids[i] == *ids[j]) || ids[i]->shareable ||
                (files[i].own && files[j].own) || (files[i].input && files[j].input)) {
                continue;
            }
            if (!files[i].input && !files[j].input) {
                error = files[j].role + " and " + files[i].role + " are the same file (" + files[j].path +
                        "): two outputs would corrupt each other";
            } else {
                const RunFile& in = files[j].input ? files[j] : files[i];
                const RunFile& out = files[j].input ? files[i] : files[j];
                error = out.role + " " + out.path + " is the same file as the input " + in.role + " " +
                        in.path + ": writing it would destroy the input";
            }
            return false;
        }
    }
    return true;
}

}  // namespace vornsim
