#include "sim/io/can_trace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/io/candump.h"
#include "sim/machine/machine.h"

namespace sim {
namespace {

constexpr size_t FileBuffer = 64 * 1024;
// What a pipe's sink holds for a reader that is behind; records past it are dropped.
constexpr size_t PipeBuffer = 1024 * 1024;
// How often the last wait for a pipe's reader looks whether it should give up.
constexpr int PipeDrainMillis = 100;
// How often an open of a FIFO that no program reads yet is tried again.
constexpr std::chrono::milliseconds FifoRetry{100};

// SocketCAN frame layout.
constexpr size_t IdOffset = 0;
constexpr size_t LengthOffset = 4;
constexpr size_t Len8DlcOffset = 7;
constexpr size_t DataOffset = 8;

// pcapng: one section, version 1.0, of unknown length.
constexpr uint16_t PcapngVersionMajor = 1;
constexpr uint16_t PcapngVersionMinor = 0;
constexpr int64_t SectionLengthUnknown = -1;
constexpr uint32_t PcapSnapLength = SocketCanFrameSize;
constexpr size_t BlockAlignment = 4;

void PutBigEndian32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// pcap headers are written in the writer's byte order, which the magic tells readers.
template <typename T>
void PutNative(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

void PadTo4(std::string& out) {
    while (out.size() % BlockAlignment != 0) {
        out.push_back('\0');
    }
}

// A pcapng block: type, total length, body (padded to 32 bits), total length again.
std::string PcapngBlock(uint32_t type, const std::string& body) {
    std::string block;
    std::string padded = body;
    PadTo4(padded);
    const auto total = static_cast<uint32_t>(3 * sizeof(uint32_t) + padded.size());
    PutNative(block, type);
    PutNative(block, total);
    block += padded;
    PutNative(block, total);
    return block;
}

// An option's value holds at most 65535 bytes; a longer one is cut there.
void PutOption(std::string& out, uint16_t code, std::string_view value) {
    constexpr size_t MaxOptionLength = UINT16_MAX;
    value = value.substr(0, MaxOptionLength);
    PutNative(out, code);
    PutNative(out, static_cast<uint16_t>(value.size()));
    out += value;
    PadTo4(out);
}

std::string SectionHeaderBlock() {
    std::string body;
    PutNative(body, pcapng::ByteOrderMagic);
    PutNative(body, PcapngVersionMajor);
    PutNative(body, PcapngVersionMinor);
    PutNative(body, SectionLengthUnknown);
    return PcapngBlock(pcapng::SectionHeader, body);
}

// An interface of SocketCAN frames with its name and nanosecond timestamps.
std::string InterfaceBlock(const std::string& name) {
    std::string body;
    PutNative(body, static_cast<uint16_t>(LinkTypeSocketCan));
    PutNative(body, uint16_t{0});
    PutNative(body, PcapSnapLength);
    PutOption(body, pcapng::OptionIfName, name);
    PutOption(body, pcapng::OptionIfTsResol, std::string(1, static_cast<char>(pcapng::NanosecondResolution)));
    PutNative(body, pcapng::OptionEnd);
    PutNative(body, uint16_t{0});
    return PcapngBlock(pcapng::InterfaceDescription, body);
}

}  // namespace

std::array<uint8_t, SocketCanFrameSize> SocketCanFrame(const CanFrame& frame) {
    std::array<uint8_t, SocketCanFrameSize> out{};
    uint32_t id = frame.extended ? (frame.id & socketcan::ExtendedIdMask) | socketcan::EffFlag
                                 : frame.id & socketcan::StandardIdMask;
    if (frame.rtr) {
        id |= socketcan::RtrFlag;
    }
    PutBigEndian32(&out[IdOffset], id);
    const uint8_t length = frame.dlc > MaxDataBytes ? MaxDataBytes : frame.dlc;
    out[LengthOffset] = length;
    if (frame.dlc > MaxDataBytes) {
        out[Len8DlcOffset] = frame.dlc;
    }
    for (uint32_t i = 0; i < frame.DataBytes(); ++i) {
        out[DataOffset + i] = frame.data[i];
    }
    return out;
}

std::array<uint8_t, SocketCanFrameSize> SocketCanError(const BusEvent& event) {
    std::array<uint8_t, SocketCanFrameSize> out{};
    const socketcan::ErrorFrame error = socketcan::ErrorFrameOf(event);
    PutBigEndian32(&out[IdOffset], error.id);
    out[LengthOffset] = socketcan::ErrorFrameLength;
    std::memcpy(&out[DataOffset], error.data.data(), error.data.size());
    return out;
}

// Records go to a buffer of the sink's own and from there to the file with write(2),
// so that the sink knows, record by record, what reached the file: a frame counts as
// written once all its bytes have. The first failed write ends the trace; nothing
// after it is written or counted, and a regular file is cut back to the end of its
// last whole record, so that it holds exactly the records counted.
struct CanTraceFile::Sink {
    std::string path;
    Format format = Format::Candump;
    int fd = -1;
    bool regular = false;  // a regular file, which can be cut back
    bool pipe = false;     // a pipe or socket: written without blocking
    uint64_t dropped = 0;  // records a pipe's reader was too far behind to get
    Machine* machine = nullptr;
    uint64_t frames = 0;        // written to the file
    uint64_t errorFrames = 0;   // written to the file
    uint64_t stateChanges = 0;  // written to the file
    int writeError = 0;         // the errno of the failed write
    std::function<void(const std::string&, int)> failed;
    std::string record;  // reused for every line or record
    Nanos timeOffset = 0;
    TraceSourceOf sources;
    bool directionField = false;
    bool flushEach = false;
    bool toStdout = false;  // flushEach stays on whatever SetFlushEachRecord says
    uint32_t interfaces = 0;
    off_t whole = 0;     // bytes of the file up to the end of its last whole record
    std::string buffer;  // records not yet written
    enum class Record : uint8_t { Header, Frame, ErrorFrame, StateChange };
    struct Pending {
        size_t end;  // where the record ends in the buffer
        Record kind;
    };
    std::vector<Pending> pending;

    // Bytes of one record of `kind` (a header: bytes that belong to no frame).
    void Put(const std::string& bytes, Record kind = Record::Header) {
        if (fd < 0) {
            return;
        }
        // A reader that stops reading must not hold up the run: its records wait in a
        // bounded buffer, and those past it are dropped and counted.
        if (pipe && kind != Record::Header && buffer.size() + bytes.size() > PipeBuffer) {
            ++dropped;
            return;
        }
        buffer += bytes;
        pending.push_back(Pending{buffer.size(), kind});
    }

    void Count(Record kind) {
        switch (kind) {
            case Record::Header:
                break;
            case Record::Frame:
                ++frames;
                break;
            case Record::ErrorFrame:
                ++errorFrames;
                break;
            case Record::StateChange:
                ++stateChanges;
                break;
        }
    }

    // Writes the buffer out; at the first failure the trace ends.
    void Flush() {
        size_t done = 0;
        int error = 0;
        while (fd >= 0 && done < buffer.size()) {
            const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && pipe && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;  // the pipe is full: the rest waits for its reader
            } else {
                error = n < 0 ? errno : EIO;
                break;
            }
        }
        // Every record that reached the file whole is counted before a failure is told.
        size_t kept = 0;
        size_t wholeRecords = 0;
        for (const Pending& p : pending) {
            if (p.end > done) {
                break;
            }
            kept = p.end;
            ++wholeRecords;
            Count(p.kind);
        }
        whole += static_cast<off_t>(kept);
        if (error == 0 && done < buffer.size()) {
            // A pipe that took only part: what it did not take stays, in order.
            buffer.erase(0, done);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(wholeRecords));
            for (Pending& p : pending) {
                p.end -= done;
            }
            return;
        }
        pending.clear();
        buffer.clear();
        if (error != 0) {
            // A record cut short by the failure is taken back out of the file.
            if (regular && done > kept) {
                while (::ftruncate(fd, whole) != 0 && errno == EINTR) {
                }
            }
            Fail(error);
        }
    }

    void Fail(int error) {
        writeError = error;
        ::close(fd);
        fd = -1;
        if (failed) {
            failed(Message(), writeError);
        }
    }

    std::string Message() const {
        return "writing " + (path == StdoutPath ? std::string("the trace to stdout") : path) +
               " failed: " + std::strerror(writeError) + "; the trace ends after " +
               std::to_string(frames + errorFrames + stateChanges) + " records";
    }

    void Write(const std::string& iface, uint32_t interface, const BusEvent& event) {
        if (fd < 0) {
            return;
        }
        const bool frame = event.kind == BusEvent::Kind::Frame;
        const Nanos at = event.end + timeOffset;
        // The record's sender, else the node whose error or state it reports.
        const CanNode* sender = event.kind == BusEvent::Kind::StateChange ? nullptr : event.sender;
        const CanNode* from = sender != nullptr ? sender : event.node;
        const bool named = sources && from != nullptr && (format == Format::Pcapng || directionField);
        const TraceSource* source = named ? sources(from) : nullptr;
        const bool transmitted = sender != nullptr && source != nullptr && source->local;
        record.clear();
        if (format == Format::Candump) {
            record = frame ? FormatCandumpFrame(at, iface, event.frame)
                           : FormatCandumpError(at, iface, socketcan::ErrorFrameOf(event));
            if (directionField) {
                record.insert(record.size() - 1, transmitted ? " T" : " R");
            }
        } else {
            const std::array<uint8_t, SocketCanFrameSize> bytes =
                frame ? SocketCanFrame(event.frame) : SocketCanError(event);
            std::string body;
            PutNative(body, interface);
            PutNative(body, static_cast<uint32_t>(at >> 32));
            PutNative(body, static_cast<uint32_t>(at));
            PutNative(body, static_cast<uint32_t>(bytes.size()));
            PutNative(body, static_cast<uint32_t>(bytes.size()));
            body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (source != nullptr) {
                PutOption(body, pcapng::OptionComment, source->name);
                std::string flags;
                PutNative(flags, transmitted ? pcapng::FlagsOutbound : pcapng::FlagsInbound);
                PutOption(body, pcapng::OptionEpbFlags, flags);
                PutNative(body, pcapng::OptionEnd);
                PutNative(body, uint16_t{0});
            }
            record = PcapngBlock(pcapng::EnhancedPacket, body);
        }
        Put(record, frame                                       ? Record::Frame
                    : event.kind == BusEvent::Kind::StateChange ? Record::StateChange
                                                                : Record::ErrorFrame);
        if (flushEach || buffer.size() >= FileBuffer) {
            Flush();
        }
    }
};

CanTraceFile::CanTraceFile(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

std::unique_ptr<CanTraceFile> CanTraceFile::Create(const std::string& path, Format format, std::string& error,
                                                   const std::function<void()>& waiting,
                                                   const std::function<bool()>& stopped) {
    int fd = -1;
    constexpr int Flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    constexpr mode_t Mode = 0666;
    if (path == StdoutPath) {
        // The runner's own stdout, shared with whatever else goes there: every record
        // goes through whole as it is written, as a line-buffered stream's lines do.
        auto sink = std::make_shared<Sink>();
        sink->path = path;
        sink->format = format;
        sink->fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (sink->fd < 0) {
            error = std::string("cannot write the trace to stdout: ") + std::strerror(errno);
            return nullptr;
        }
        sink->flushEach = true;
        sink->toStdout = true;
        return std::unique_ptr<CanTraceFile>(new CanTraceFile(std::move(sink)));
    }
    // Without a reader a FIFO refuses a non-blocking open; the blocking one then waits.
    fd = ::open(path.c_str(), Flags | O_NONBLOCK, Mode);
    if (fd < 0 && errno == ENXIO) {
        if (waiting) {
            waiting();
        }
        if (!stopped) {
            fd = ::open(path.c_str(), Flags, Mode);
        }
        // A blocking open cannot be stopped; a non-blocking one is tried again instead.
        while (stopped && (fd = ::open(path.c_str(), Flags | O_NONBLOCK, Mode)) < 0 && errno == ENXIO) {
            if (stopped()) {
                error = "the wait for " + path + " was stopped";
                return nullptr;
            }
            std::this_thread::sleep_for(FifoRetry);
        }
    }
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return Adopt(fd, path, format, error);
}

std::unique_ptr<CanTraceFile> CanTraceFile::Adopt(int fd, const std::string& path, Format format,
                                                  std::string& error) {
    auto sink = std::make_shared<Sink>();
    sink->path = path;
    sink->format = format;
    sink->fd = fd;
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    sink->regular = known && S_ISREG(info.st_mode);
    sink->pipe = known && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
    if (sink->regular) {
        sink->whole = ::lseek(fd, 0, SEEK_CUR);
    }
    if (const int flags = fcntl(sink->fd, F_GETFL); flags >= 0) {
        fcntl(sink->fd, F_SETFL, sink->pipe ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    }
    sink->buffer.reserve(FileBuffer + FileBuffer / 4);
    if (format == Format::Pcapng) {
        sink->Put(SectionHeaderBlock());
        // A file that cannot take its header is refused before the run.
        sink->Flush();
        if (sink->writeError != 0) {
            error = sink->Message();
            return nullptr;
        }
    }
    return std::unique_ptr<CanTraceFile>(new CanTraceFile(std::move(sink)));
}

void CanTraceFile::OnFailure(std::function<void(const std::string&, int)> failed) {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    sink_->failed = std::move(failed);
}

int CanTraceFile::WriteError() const {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    return sink_->writeError;
}

bool CanTraceFile::Failed() const {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    return sink_->writeError != 0;
}

CanTraceFile::~CanTraceFile() {
    std::string ignored;
    Close(ignored);
}

void CanTraceFile::Watch(CanBus& bus) {
    uint32_t interface = 0;
    {
        std::lock_guard lock(bus.GetMachine().Lock());
        sink_->machine = &bus.GetMachine();
        interface = sink_->interfaces++;
        if (sink_->format == Format::Pcapng) {
            sink_->Put(InterfaceBlock(bus.Name()));
        }
    }
    // The observer holds the sink, so it stays valid for as long as the segment lives.
    bus.AddObserver([sink = sink_, iface = bus.Name(), interface](const BusEvent& event) {
        sink->Write(iface, interface, event);
    });
}

void CanTraceFile::SetSources(TraceSourceOf sources) {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    sink_->sources = std::move(sources);
}

void CanTraceFile::SetDirectionField(bool on) {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    sink_->directionField = on;
}

void CanTraceFile::SetTimeOffset(Nanos offset) {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    sink_->timeOffset = offset;
}

void CanTraceFile::SetFlushEachRecord(bool each) {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    sink_->flushEach = each || sink_->toStdout;
}

void CanTraceFile::Flush() {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    sink_->Flush();
}

bool CanTraceFile::Close(std::string& error, const std::function<bool()>& giveUp,
                         const std::function<void(size_t)>& waiting) {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    if (sink_->fd >= 0) {
        sink_->Flush();
    }
    // A pipe's reader gets what is left as fast as it reads, until `giveUp` says so.
    bool told = false;
    while (sink_->fd >= 0 && sink_->pipe && !sink_->buffer.empty() && giveUp && !giveUp()) {
        if (!told && waiting) {
            waiting(sink_->buffer.size());
            told = true;
        }
        pollfd ready{sink_->fd, POLLOUT, 0};
        ::poll(&ready, 1, PipeDrainMillis);
        sink_->Flush();
    }
    if (sink_->fd >= 0 && sink_->pipe) {
        sink_->dropped += static_cast<uint64_t>(
            std::count_if(sink_->pending.begin(), sink_->pending.end(),
                          [](const Sink::Pending& p) { return p.kind != Sink::Record::Header; }));
        sink_->pending.clear();
        sink_->buffer.clear();
    }
    if (sink_->fd >= 0) {
        if (::close(sink_->fd) != 0 && sink_->writeError == 0) {
            sink_->writeError = errno != 0 ? errno : EIO;
        }
        sink_->fd = -1;
    }
    if (sink_->writeError != 0) {
        error = sink_->Message();
        return false;
    }
    return true;
}

uint64_t CanTraceFile::Dropped() const {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    return sink_->dropped;
}

const std::string& CanTraceFile::Path() const {
    return sink_->path;
}

uint64_t CanTraceFile::Frames() const {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    return sink_->frames;
}

uint64_t CanTraceFile::ErrorFrames() const {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    return sink_->errorFrames;
}

uint64_t CanTraceFile::StateChanges() const {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    return sink_->stateChanges;
}

}  // namespace sim
