// Traces of bus segments for the tools people already use: every frame on a watched
// segment goes to a file, as a candump log or as a pcap capture of SocketCAN frames.
// The timestamp of a frame is the virtual time its intermission ends (when the
// receivers take it), the interface name the segment's name. An unacknowledged
// attempt on the segment becomes an error frame of the ACK class. The lone attempts
// of a node whose cable is pulled are not on the segment and are not traced.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/bus/can_bus.h"

namespace sim {

// The 16-byte SocketCAN frame: identifier with flags in network byte order, the
// length, two pad bytes, the data length code of an 8-byte frame when it is above 8,
// and 8 data bytes.
inline constexpr size_t SocketCanFrameSize = 16;
std::array<uint8_t, SocketCanFrameSize> SocketCanFrame(const CanFrame& frame);
std::array<uint8_t, SocketCanFrameSize> SocketCanAckError();

// pcap link type of SocketCAN frames.
inline constexpr uint32_t LinkTypeSocketCan = 227;

class CanTraceFile {
  public:
    enum class Format { Candump, Pcap };

    // Opens (truncates) the file; null with a message when it cannot be written.
    static std::unique_ptr<CanTraceFile> Create(const std::string& path, Format format, std::string& error);
    ~CanTraceFile();
    CanTraceFile(const CanTraceFile&) = delete;
    CanTraceFile& operator=(const CanTraceFile&) = delete;

    // Writes the traffic of a segment from now on. Call before its traffic starts; a
    // file may watch several segments of one machine.
    void Watch(CanBus& bus);
    // Writes what is buffered and closes the file; later traffic is not written.
    // False with a message when a write failed.
    bool Close(std::string& error);

    const std::string& Path() const;
    uint64_t Frames() const;       // data and remote frames written
    uint64_t ErrorFrames() const;  // unacknowledged attempts written

  private:
    struct Sink;
    explicit CanTraceFile(std::shared_ptr<Sink> sink);
    std::shared_ptr<Sink> sink_;
};

}  // namespace sim
