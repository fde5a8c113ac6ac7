// Traces of bus segments for the tools people already use: every frame on a watched
// segment goes to a file, as a candump log or as a pcapng capture of SocketCAN frames
// with one interface per segment. The timestamp of a frame is the virtual time its
// intermission ends (when the receivers take it), moved by the file's time offset;
// the interface name is the segment's name. Every other bus event becomes a
// SocketCAN error frame with the counters of the node it concerns: an
// unacknowledged attempt (the lone attempts of a node whose cable is pulled
// included), another bus error, a node's change of error state.
//
// Who a record came from is the node that sent the frame or made the attempt, else
// the node whose error or state it reports. A trace told the nodes' names writes it in
// each pcapng packet's comment, with the packet's direction in its flags; a candump
// log can carry the direction only, as the field candump -l -x ends each line with.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "sim/bus/can_bus.h"

namespace sim {

// The 16-byte SocketCAN frame: identifier with flags in network byte order, the
// length, two pad bytes, the data length code of an 8-byte frame when it is above 8,
// and 8 data bytes.
inline constexpr size_t SocketCanFrameSize = 16;
std::array<uint8_t, SocketCanFrameSize> SocketCanFrame(const CanFrame& frame);
std::array<uint8_t, SocketCanFrameSize> SocketCanError(const BusEvent& event);

// pcap link type of SocketCAN frames.
inline constexpr uint32_t LinkTypeSocketCan = 227;

// pcapng block types and the options the trace writes.
namespace pcapng {
inline constexpr uint32_t SectionHeader = 0x0A0D0D0A;
inline constexpr uint32_t ByteOrderMagic = 0x1A2B3C4D;
inline constexpr uint32_t InterfaceDescription = 1;
inline constexpr uint32_t EnhancedPacket = 6;
inline constexpr uint16_t OptionEnd = 0;
inline constexpr uint16_t OptionIfName = 2;
inline constexpr uint16_t OptionIfTsResol = 9;
inline constexpr uint8_t NanosecondResolution = 9;
inline constexpr uint16_t OptionComment = 1;
inline constexpr uint16_t OptionEpbFlags = 2;
// epb_flags bits 0-1: the packet's direction.
inline constexpr uint32_t FlagsInbound = 1;
inline constexpr uint32_t FlagsOutbound = 2;
}  // namespace pcapng

// A node as a trace names it.
struct TraceSource {
    std::string name;    // "port 0.1", "peer engine", "replay", ...
    bool local = false;  // one of the machine's own controllers: what it sends is transmitted
};
// The name of a node, or null for a node the trace does not know. Called under the
// machine lock; what it returns stays valid for the rest of the run.
using TraceSourceOf = std::function<const TraceSource*(const CanNode*)>;

class CanTraceFile {
  public:
    enum class Format { Candump, Pcapng };

    // The path that names the process's stdout (as candump's tools take "-").
    static constexpr char StdoutPath[] = "-";

    // Opens (truncates) the file; null with a message when it cannot be written.
    // StdoutPath writes to a duplicate of stdout, each record as it comes. A
    // FIFO that no program reads yet is opened once one does, after `waiting` is called;
    // with `stopped`, the wait looks at it a few times a second and gives up once it
    // says so.
    static std::unique_ptr<CanTraceFile> Create(const std::string& path, Format format, std::string& error,
                                                const std::function<void()>& waiting = {},
                                                const std::function<bool()>& stopped = {});
    // Takes over `fd`, a file opened for writing by the caller (who has checked and
    // locked it), and writes from where it stands. Null with a message when a capture's
    // header cannot be written (the descriptor is then closed).
    static std::unique_ptr<CanTraceFile> Adopt(int fd, const std::string& path, Format format,
                                               std::string& error);
    ~CanTraceFile();
    CanTraceFile(const CanTraceFile&) = delete;
    CanTraceFile& operator=(const CanTraceFile&) = delete;

    // Names the node each record came from, in a capture's packets (the name as the
    // comment, the direction in the flags) and, with SetDirectionField, in a log's
    // lines. A record is transmitted when a local node sent its frame or made its
    // attempt, received otherwise (a peer's frames, a change of state, an error no
    // sender made). A capture's records of a node it does not know carry neither. Call
    // before the watched segments' traffic starts.
    void SetSources(TraceSourceOf sources);
    // Ends each candump line with its direction, " T" (transmitted by a local node) or
    // " R", as candump -l -x writes and log2asc and python-can read it. Default off: the
    // lines are candump -l's. Call before the watched segments' traffic starts.
    void SetDirectionField(bool on);
    // Writes the traffic of a segment from now on. Call before its traffic starts; a
    // file may watch several segments of one machine (in a pcapng capture each is an
    // interface of its own, numbered in the order they are watched).
    void Watch(CanBus& bus);
    // Added to every timestamp written from now on (a wall-clock start for the trace,
    // in ns since 1970, less the virtual time the run starts at). Default 0.
    void SetTimeOffset(Nanos offset);
    // Whether every record is handed to the system as it is written (for readers that
    // follow the file while the run goes on); otherwise records are buffered until
    // Flush or Close.
    void SetFlushEachRecord(bool each);
    // Hands what is buffered to the system.
    void Flush();
    // Writes what is buffered and closes the file; later traffic is not written.
    // False with a message when a write failed. A pipe or FIFO is written without
    // blocking all along (records its reader is too far behind to take are dropped
    // and counted); here what is left waits for the reader, who is told with the bytes
    // left (`waiting`), until `giveUp` says so (without it, no wait), and what it did
    // not take is dropped.
    bool Close(std::string& error, const std::function<bool()>& giveUp = {},
               const std::function<void(size_t)>& waiting = {});
    // Records of a pipe or FIFO dropped because its reader did not take them.
    uint64_t Dropped() const;
    // Called (under the machine lock) with a message and the errno at the write that
    // fails; the trace ends there.
    void OnFailure(std::function<void(const std::string&, int)> failed);
    bool Failed() const;
    int WriteError() const;  // the errno of the failed write, 0 while none failed

    const std::string& Path() const;
    // Records that reached the file (a record still buffered is not counted).
    uint64_t Frames() const;  // data and remote frames written
    // Error frames written for errors on the wire: unacknowledged attempts and other
    // bus errors.
    uint64_t ErrorFrames() const;
    // Error frames written for a node's change of error state (no error on the wire).
    uint64_t StateChanges() const;

  private:
    struct Sink;
    explicit CanTraceFile(std::shared_ptr<Sink> sink);
    std::shared_ptr<Sink> sink_;
};

}  // namespace sim
