// The candump log format, the text form that can-utils and python-can read and
// write: one frame a line,
//   (SECONDS.MICROS) IFACE ID#DATA
// with a 3-digit identifier for a standard frame and an 8-digit one for an
// extended frame, ID#R{dlc} for a remote frame, and error frames as an 8-digit
// identifier with the error flag and the error class set.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/machine/device.h"

namespace sim {

// Flags of a 32-bit SocketCAN identifier, and the error classes and details of an
// error frame (the layout the Linux CAN stack gives error frames, which the tools
// decode).
namespace socketcan {
inline constexpr uint32_t EffFlag = 0x80000000U;  // 29-bit identifier
inline constexpr uint32_t RtrFlag = 0x40000000U;  // remote frame
inline constexpr uint32_t ErrFlag = 0x20000000U;  // error frame
inline constexpr uint32_t StandardIdMask = 0x7FFU;
inline constexpr uint32_t ExtendedIdMask = 0x1FFFFFFFU;

inline constexpr uint32_t ErrClassController = 0x00000004U;  // state in data[1]
inline constexpr uint32_t ErrClassProtocol = 0x00000008U;    // details in data[2..3]
inline constexpr uint32_t ErrClassAck = 0x00000020U;         // no acknowledgement on transmission
inline constexpr uint32_t ErrClassBusOff = 0x00000040U;
inline constexpr uint32_t ErrClassBusError = 0x00000080U;
inline constexpr uint32_t ErrClassRestarted = 0x00000100U;  // back from bus-off
inline constexpr uint32_t ErrClassCounters = 0x00000200U;   // counters in data[6..7]
// Every error class an error frame's identifier can carry (timeout .. counters).
inline constexpr uint32_t ErrClassMask = 0x000003FFU;
inline constexpr uint8_t ErrorFrameLength = 8;
inline constexpr uint32_t ErrControllerByte = 1;
inline constexpr uint32_t ErrProtTypeByte = 2;
inline constexpr uint32_t ErrProtLocationByte = 3;
inline constexpr uint32_t ErrTecByte = 6;
inline constexpr uint32_t ErrRecByte = 7;
inline constexpr uint8_t ErrCtrlRxWarning = 0x04;
inline constexpr uint8_t ErrCtrlTxWarning = 0x08;
inline constexpr uint8_t ErrCtrlRxPassive = 0x10;
inline constexpr uint8_t ErrCtrlTxPassive = 0x20;
inline constexpr uint8_t ErrCtrlActive = 0x40;  // back to error active
inline constexpr uint8_t ErrProtTypeBit = 0x01;
inline constexpr uint8_t ErrProtTypeForm = 0x02;
inline constexpr uint8_t ErrProtTypeStuff = 0x04;
inline constexpr uint8_t ErrProtTypeOverload = 0x20;
inline constexpr uint8_t ErrProtTypeTx = 0x80;  // the error came up while transmitting
inline constexpr uint8_t ErrProtLocCrcSequence = 0x08;
inline constexpr uint8_t ErrProtLocAck = 0x19;  // in the ACK slot

// An error frame: the identifier with the error flag and classes, and 8 data bytes.
struct ErrorFrame {
    uint32_t id = ErrFlag;
    std::array<uint8_t, ErrorFrameLength> data{};
};
// The error frame for a bus event other than a frame: an unacknowledged attempt (ACK
// class), another bus error (protocol class, with the kind, the direction and where
// in the frame), a node's new error state (controller class, bus-off or restarted);
// each with the counters of the node it concerns.
ErrorFrame ErrorFrameOf(const BusEvent& event);
}  // namespace socketcan

// Classic CAN carries at most 8 data bytes; a longer data length code is written as 8.
inline constexpr uint8_t MaxDataBytes = 8;

// One trace line, newline included.
std::string FormatCandumpFrame(Nanos at, std::string_view iface, const CanFrame& frame);
std::string FormatCandumpError(Nanos at, std::string_view iface, const socketcan::ErrorFrame& frame);

struct CandumpLine {
    enum class Kind { Frame, ErrorFrame };
    Kind kind = Kind::Frame;
    Nanos at = 0;  // the timestamp, in ns
    std::string iface;
    CanFrame frame;  // for an error frame: the identifier without the flag, the data
};

// Parses one line (without its newline; a trailing CR is accepted). On failure returns
// false and says why in `error`; `out` is then unspecified.
bool ParseCandumpLine(std::string_view text, CandumpLine& out, std::string& error);

// A log read line by line as a stream: one line held at a time (at most MaxLineLength
// characters of it; the rest of a longer line is skipped unread), counters in place
// of kept lines, so any log reads in bounded memory. Bad lines are skipped and handed
// to the problem sink with their number.
class CandumpReader {
  public:
    static constexpr size_t MaxLineLength = 256;

    // Fills `buffer` with up to `size` bytes; 0 at the end of the input.
    using Source = std::function<size_t(char* buffer, size_t size)>;
    using ProblemSink = std::function<void(uint32_t line, const std::string& text)>;

    CandumpReader(Source source, ProblemSink problems);

    // The next data or remote frame in file order, with its line number; false at the
    // end of the log. Error frames are counted and passed over.
    bool Next(CandumpLine& out, uint32_t& line);

    // Ends the reading when this many bytes pass without a good line (a stream that is
    // not a log at all would otherwise be read for ever); Next then returns false and
    // GaveUp() true.
    void GiveUpAfter(uint64_t bytes) { giveUpAfter_ = bytes; }
    bool GaveUp() const { return gaveUp_; }

    uint32_t Lines() const { return lines_; }              // lines read, blank ones included
    uint32_t Skipped() const { return skipped_; }          // bad lines, left out
    uint32_t ErrorFrames() const { return errorFrames_; }  // good error-frame lines
    uint32_t Frames() const { return frames_; }            // data and remote frames handed out
    // Good lines stamped earlier than the latest good line before them, and the first.
    uint32_t OutOfOrder() const { return outOfOrder_; }
    uint32_t FirstOutOfOrder() const { return firstOutOfOrder_; }
    bool HasStart() const { return hasStart_; }
    Nanos Start() const { return start_; }  // the timestamp of the first good line

  private:
    bool NextLine(std::string& text, bool& overlong);

    Source source_;
    ProblemSink problems_;
    std::string buffer_;
    size_t used_ = 0;
    bool ended_ = false;
    std::string text_;
    uint32_t lines_ = 0;
    uint32_t skipped_ = 0;
    uint32_t errorFrames_ = 0;
    uint32_t frames_ = 0;
    uint32_t outOfOrder_ = 0;
    uint32_t firstOutOfOrder_ = 0;
    bool hasStart_ = false;
    Nanos start_ = 0;
    Nanos latest_ = 0;
    uint64_t giveUpAfter_ = UINT64_MAX;
    uint64_t sinceGood_ = 0;  // bytes read since the last good line
    bool gaveUp_ = false;
};

// A source over text held in memory (for tests and small inputs).
CandumpReader::Source TextSource(std::string text);
// A source over a file descriptor, read as it comes (a pipe's bytes as they arrive).
CandumpReader::Source DescriptorSource(int fd);

}  // namespace sim
