#include "sim/io/slcan_gateway.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

constexpr int PollMs = 50;  // also how soon a stop is seen if the wake-up is lost
// How often a terminal that no program has open is checked for a program opening it:
// the master side shows a hang-up for as long as none has it open.
constexpr int ReopenPollMs = 20;
constexpr size_t ReadChunk = 512;

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

bool SetFlags(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

bool IsFrameCommand(const std::string& line) {
    return !line.empty() && (line[0] == 't' || line[0] == 'T' || line[0] == 'r' || line[0] == 'R');
}

}  // namespace

SlcanGateway::SlcanGateway(CanBus& bus, FlowControl flow, uint64_t lineBaud)
    : port_(bus, lineBaud), flow_(flow) {}

SlcanGateway::~SlcanGateway() {
    Stop();
}

bool SlcanGateway::Start(std::string& error) {
    if (master_ >= 0) {
        error = "the gateway is already serving " + path_;
        return false;
    }
    const auto fail = [&](const char* what) {
        error = std::string(what) + ": " + std::strerror(errno);
        CloseFd(master_);
        CloseFd(wakeRead_);
        CloseFd(wakeWrite_);
        return false;
    };
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) {
        return fail("cannot open a pseudo-terminal");
    }
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        return fail("cannot unlock the pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        return fail("cannot name the pseudo-terminal");
    }
    path_ = name;
    // Raw mode on the master side sets up the terminal the program opens: bytes pass
    // unchanged, CR is not turned into LF, nothing is echoed.
    termios mode{};
    if (tcgetattr(master_, &mode) != 0) {
        return fail("cannot read the terminal mode");
    }
    cfmakeraw(&mode);
    if (tcsetattr(master_, TCSANOW, &mode) != 0) {
        return fail("cannot set raw mode");
    }
    int wake[2];
    if (pipe(wake) != 0) {
        return fail("cannot make the wake-up pipe");
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    if (!SetFlags(master_) || !SetFlags(wakeRead_) || !SetFlags(wakeWrite_)) {
        return fail("cannot set up the descriptors");
    }
    const auto wakeUp = [fd = wakeWrite_] {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    };
    port_.SetOutputReady(wakeUp);
    port_.SetRoomReady(wakeUp);
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void SlcanGateway::Stop() {
    if (thread_.joinable()) {
        stop_ = true;
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(wakeWrite_, &byte, 1);
        thread_.join();
    }
    port_.SetOutputReady(nullptr);
    port_.SetRoomReady(nullptr);
    uint64_t held = 0;
    for (const Line& line : lines_) {
        held += IsFrameCommand(line.text) ? 1 : 0;
    }
    held_ = held;
    // Frames the line carried that were not written for the program yet.
    DropPending(left_);
    for (const SlcanPort::HostLine& line : port_.TakeLines()) {
        left_ += line.frame ? 1 : 0;
    }
    CloseFd(master_);
    CloseFd(wakeRead_);
    CloseFd(wakeWrite_);
}

void SlcanGateway::Serve() {
    while (!stop_) {
        TakeCarried();
        const bool closed = hungUp_;
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {master_, 0, 0}};
        if (!closed) {
            RunLines();
            // Back-pressure: no more commands while their answers cannot be written,
            // or while a held frame waits for room in the queue.
            const bool take = pending_.size() < MaxPending && lines_.empty();
            fds[1].events = static_cast<short>((take ? POLLIN : 0) | (pending_.empty() ? 0 : POLLOUT));
        }
        const int ready = poll(fds, closed ? 1 : 2, closed ? ReopenPollMs : PollMs);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char drain[64];
            while (read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        if (closed) {
            CheckReopened();
            continue;
        }
        // The master side shows a hang-up once a program has opened the terminal and
        // every program has closed it again (what they wrote first can still be read).
        const short events = fds[1].revents;
        bool open = true;
        if ((events & POLLIN) != 0) {
            open = ReadCommands();
        }
        if ((events & POLLHUP) != 0 && (events & POLLIN) == 0) {
            if (sessions_ == 0) {
                sessions_ = 1;  // opened and closed without a byte
            }
            open = false;
        }
        if (!open) {
            HangUp();
            continue;
        }
        if (!pending_.empty() && (events & (POLLOUT | POLLIN)) != 0) {
            WritePending();
        }
    }
}

// Moves what the adapter's line carried to the bytes for the program: lost while no
// program has the terminal open, and frames lost once 64 KiB wait for a program that
// does not read.
void SlcanGateway::TakeCarried() {
    bool overrun = false;
    for (SlcanPort::HostLine& line : port_.TakeLines()) {
        if (hungUp_) {
            whileClosed_ += line.frame ? 1 : 0;
        } else if (line.frame && pending_.size() >= MaxPending) {
            ++unread_;
            overrun = true;
        } else {
            pending_ += line.text;
            written_ += line.frame ? 1 : 0;
        }
    }
    if (overrun) {
        port_.FlagHostOverrun();
    }
}

// Every program has closed the terminal: what was not written for it is lost, and
// what it had not read is discarded, as a serial port discards its input on close.
void SlcanGateway::HangUp() {
    DropPending(whileClosed_);
    // The terminal keeps what the program left unread for the next program to open
    // it; the gateway opens it for a moment to discard that.
    const int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        tcflush(fd, TCIFLUSH);
        close(fd);
    }
    ++closes_;
    hungUp_ = true;
}

// While no program has the terminal open: one that opened it starts a new session
// (what it wrote is read as in any session, and a program that has closed it again
// meanwhile ends that session at once).
void SlcanGateway::CheckReopened() {
    pollfd master{master_, POLLIN, 0};
    if (poll(&master, 1, 0) < 0 || ((master.revents & POLLHUP) != 0 && (master.revents & POLLIN) == 0)) {
        return;
    }
    ++sessions_;
    hungUp_ = false;
}

// Drops what waits to be written for the program; its frames go to `lost`.
void SlcanGateway::DropPending(std::atomic<uint64_t>& lost) {
    const uint64_t frames = FramesPending();
    written_ -= frames;
    lost += frames;
    pending_.clear();
    midLine_ = false;
}

// Whole frame lines waiting to be written for the program.
uint64_t SlcanGateway::FramesPending() const {
    uint64_t frames = 0;
    bool lineStart = !midLine_;
    for (const char c : pending_) {
        if (lineStart && (c == 't' || c == 'T' || c == 'r' || c == 'R')) {
            ++frames;
        }
        lineStart = c == slcan::Ok || c == slcan::Error;
    }
    return frames;
}

// Reads what the program sent and answers each complete line; false once the
// program's side is closed.
bool SlcanGateway::ReadCommands() {
    char buffer[ReadChunk];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got < 0) {
        return errno == EAGAIN || errno == EINTR;
    }
    if (got == 0) {
        return false;
    }
    if (sessions_ == 0) {
        sessions_ = 1;
    }
    reader_.Feed(std::string_view(buffer, static_cast<size_t>(got)),
                 [this](std::string_view line, bool overlong) {
                     lines_.push_back(Line{std::string(line), overlong});
                 });
    RunLines();
    return true;
}

// Runs the lines read, in order, up to one that must wait for room in the queue.
void SlcanGateway::RunLines() {
    while (!lines_.empty()) {
        const Line& line = lines_.front();
        if (flow_ == FlowControl::Block && !line.overlong && IsFrameCommand(line.text) && port_.QueueFull()) {
            return;  // the queue only drains meanwhile: the port wakes the gateway then
        }
        ++commands_;
        const std::string answer = port_.Answer(line.text, line.overlong);
        if (answer == std::string(1, slcan::Error)) {
            ++refused_;
        }
        lines_.pop_front();
    }
}

void SlcanGateway::WritePending() {
    const ssize_t written = write(master_, pending_.data(), pending_.size());
    if (written > 0) {
        const char last = pending_[static_cast<size_t>(written) - 1];
        midLine_ = last != slcan::Ok && last != slcan::Error;
        pending_.erase(0, static_cast<size_t>(written));
    } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
        DropPending(whileClosed_);  // the program's side is gone; the hang-up shows at the next poll
    }
}

}  // namespace sim
