#include "sim/io/can_trace.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "sim/io/candump.h"
#include "sim/machine/machine.h"

namespace sim {
namespace {

constexpr Nanos NanosPerSecond = 1'000'000'000;
constexpr Nanos NanosPerMicro = 1'000;
constexpr size_t FileBuffer = 1 << 20;

// SocketCAN frame layout.
constexpr size_t IdOffset = 0;
constexpr size_t LengthOffset = 4;
constexpr size_t Len8DlcOffset = 7;
constexpr size_t DataOffset = 8;

// pcap file header: microsecond timestamps, version 2.4.
constexpr uint32_t PcapMagic = 0xA1B2C3D4;
constexpr uint16_t PcapVersionMajor = 2;
constexpr uint16_t PcapVersionMinor = 4;
constexpr uint32_t PcapSnapLength = SocketCanFrameSize;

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

std::array<uint8_t, SocketCanFrameSize> SocketCanAckError() {
    std::array<uint8_t, SocketCanFrameSize> out{};
    PutBigEndian32(&out[IdOffset], socketcan::AckErrorId);
    out[LengthOffset] = socketcan::ErrorFrameLength;
    const std::array<uint8_t, 8> data = socketcan::AckErrorData();
    std::memcpy(&out[DataOffset], data.data(), data.size());
    return out;
}

struct CanTraceFile::Sink {
    std::string path;
    Format format = Format::Candump;
    std::FILE* file = nullptr;
    Machine* machine = nullptr;
    uint64_t frames = 0;
    uint64_t errorFrames = 0;
    int writeError = 0;  // the first errno of a failed write
    std::string record;  // reused for every line or record

    void Write(const std::string& iface, const BusEvent& event) {
        if (file == nullptr || event.pulled) {
            return;
        }
        const bool frame = event.kind == BusEvent::Kind::Frame;
        record.clear();
        if (format == Format::Candump) {
            record = frame ? FormatCandumpFrame(event.end, iface, event.frame)
                           : FormatCandumpAckError(event.end, iface);
        } else {
            const std::array<uint8_t, SocketCanFrameSize> bytes =
                frame ? SocketCanFrame(event.frame) : SocketCanAckError();
            PutNative(record, static_cast<uint32_t>(event.end / NanosPerSecond));
            PutNative(record, static_cast<uint32_t>(event.end % NanosPerSecond / NanosPerMicro));
            PutNative(record, static_cast<uint32_t>(bytes.size()));
            PutNative(record, static_cast<uint32_t>(bytes.size()));
            record.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        if (std::fwrite(record.data(), 1, record.size(), file) != record.size() && writeError == 0) {
            writeError = errno != 0 ? errno : EIO;
        }
        ++(frame ? frames : errorFrames);
    }
};

CanTraceFile::CanTraceFile(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

std::unique_ptr<CanTraceFile> CanTraceFile::Create(const std::string& path, Format format,
                                                   std::string& error) {
    auto sink = std::make_shared<Sink>();
    sink->path = path;
    sink->format = format;
    sink->file = std::fopen(path.c_str(), format == Format::Pcap ? "wb" : "w");
    if (sink->file == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::setvbuf(sink->file, nullptr, _IOFBF, FileBuffer);
    if (format == Format::Pcap) {
        std::string header;
        PutNative(header, PcapMagic);
        PutNative(header, PcapVersionMajor);
        PutNative(header, PcapVersionMinor);
        PutNative(header, int32_t{0});   // time zone: UTC
        PutNative(header, uint32_t{0});  // timestamp accuracy
        PutNative(header, PcapSnapLength);
        PutNative(header, LinkTypeSocketCan);
        if (std::fwrite(header.data(), 1, header.size(), sink->file) != header.size()) {
            sink->writeError = errno != 0 ? errno : EIO;
        }
    }
    return std::unique_ptr<CanTraceFile>(new CanTraceFile(std::move(sink)));
}

CanTraceFile::~CanTraceFile() {
    std::string ignored;
    Close(ignored);
}

void CanTraceFile::Watch(CanBus& bus) {
    {
        std::lock_guard lock(bus.GetMachine().Lock());
        sink_->machine = &bus.GetMachine();
    }
    // The observer holds the sink, so it stays valid for as long as the segment lives.
    bus.AddObserver([sink = sink_, iface = bus.Name()](const BusEvent& event) { sink->Write(iface, event); });
}

bool CanTraceFile::Close(std::string& error) {
    std::unique_lock<SimLock> lock;
    if (sink_->machine != nullptr) {
        lock = std::unique_lock(sink_->machine->Lock());
    }
    if (sink_->file == nullptr) {
        return sink_->writeError == 0;
    }
    if (std::fflush(sink_->file) != 0 && sink_->writeError == 0) {
        sink_->writeError = errno != 0 ? errno : EIO;
    }
    if (std::fclose(sink_->file) != 0 && sink_->writeError == 0) {
        sink_->writeError = errno != 0 ? errno : EIO;
    }
    sink_->file = nullptr;
    if (sink_->writeError != 0) {
        error = "writing " + sink_->path + " failed: " + std::strerror(sink_->writeError);
        return false;
    }
    return true;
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

}  // namespace sim
