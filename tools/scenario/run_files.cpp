#include "tools/scenario/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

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

// How often an open of a FIFO that no program reads yet is tried again.
constexpr std::chrono::milliseconds FifoRetry{100};
constexpr mode_t OutputMode = 0666;

int OpenOnce(const std::string& path, bool follow) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    int fd = -1;
    while ((fd = ::open(path.c_str(), flags, OutputMode)) < 0 && errno == EINTR) {
    }
    return fd;
}

// Locks a regular output for the run; false with who holds it.
bool LockOutput(int fd, const std::string& role, const std::string& path, std::string& error) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) == 0) {
        return true;
    }
    if (errno != EACCES && errno != EAGAIN) {
        return true;  // a file system without locks: nothing to share a lock with
    }
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    std::string who = "another process";
    if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0) {
        who = "process " + std::to_string(holder.l_pid);
    }
    error = role + " " + path + " is being written by another run: " + who + " holds its lock";
    return false;
}

}  // namespace

std::vector<InputIdentity> InputIdentities(const std::vector<RunFile>& files) {
    std::vector<InputIdentity> inputs;
    for (const RunFile& file : files) {
        struct stat info {};
        if (file.input && stat(file.path.c_str(), &info) == 0) {
            inputs.push_back(InputIdentity{file.role, file.path, FileIdentity{info.st_dev, info.st_ino}});
        }
    }
    return inputs;
}

std::vector<std::string> OutputsNamedAsLinks(const std::vector<RunFile>& files) {
    std::vector<std::string> links;
    for (const RunFile& file : files) {
        struct stat named {};
        if (!file.input && !file.own && lstat(file.path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
            links.push_back(file.path);
        }
    }
    return links;
}

int OpenOutput(const std::string& role, const std::string& path, const std::vector<InputIdentity>& inputs,
               const std::vector<std::string>& links, const OutputOpening& how, FileIdentity& opened,
               std::string& error) {
    const bool follow = std::find(links.begin(), links.end(), path) != links.end();
    int fd = OpenOnce(path, follow);
    // Without a reader a FIFO refuses a non-blocking open: it is tried again until
    // one comes (or the wait is stopped).
    if (fd < 0 && errno == ENXIO && how.wait) {
        if (how.waiting) {
            how.waiting();
        }
        while ((fd = OpenOnce(path, follow)) < 0 && errno == ENXIO) {
            if (how.stopped && how.stopped()) {
                error = "the wait for " + path + " was stopped";
                return -1;
            }
            std::this_thread::sleep_for(FifoRetry);
        }
    }
    if (fd < 0) {
        error = errno == ELOOP && !follow ? "cannot write " + path + ": a symbolic link was put in its place"
                                          : "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    for (const InputIdentity& input : inputs) {
        if (input.id.device == info.st_dev && input.id.inode == info.st_ino) {
            error = role;
            error.append(" ").append(path).append(" is the same file as the input ").append(input.role);
            error.append(" ").append(input.path).append(": writing it would destroy the input");
            ::close(fd);
            return -1;
        }
    }
    if (S_ISREG(info.st_mode)) {
        if (!LockOutput(fd, role, path, error)) {
            ::close(fd);
            return -1;
        }
        if (how.empty && ftruncate(fd, 0) != 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
    }
    if (const int flags = fcntl(fd, F_GETFL); flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    opened = FileIdentity{info.st_dev, info.st_ino};
    return fd;
}

bool StillAtPath(const std::string& role, const std::string& path, const FileIdentity& opened,
                 std::string& error) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && info.st_dev == opened.device && info.st_ino == opened.inode &&
        info.st_nlink > 0) {
        return true;
    }
    error = role + " " + path +
            " is no longer there: it (or its directory) was removed or replaced during the run, and what "
            "was written to it is lost";
    return false;
}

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
