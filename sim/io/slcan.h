// The serial-line CAN adapter protocol (LAWICEL ASCII, "slcan"): the commands a host
// program sends, one a line ending in CR, and the adapter's answers, CR for OK and
// BELL for an error. SlcanPort is the adapter itself as a node on a bus segment; the
// gateway (sim/slcan_gateway.h) connects it to a pseudo-terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus/can_peers.h"
#include "sim/machine/device.h"

namespace sim {
namespace slcan {

inline constexpr char Ok = '\r';
inline constexpr char Error = '\a';

// The longest command: T, 8 identifier digits, the length, 16 data digits.
inline constexpr size_t MaxCommandLength = 26;

struct Command {
    enum class Kind {
        Open,        // O: on the bus
        ListenOnly,  // L: on the bus, never acknowledging or sending
        Close,       // C
        BitRate,     // Sn: one of the nine standard rates
        BitTiming,   // sXXYY: bus timing register values of a 16 MHz controller
        Transmit,    // tiiil..., Tiiiiiiiil..., riiil, Riiiiiiiil
        Status,      // F: status flags
        Version,     // V
        Serial,      // N
        Timestamps,  // Z0 / Z1
    };
    Kind kind = Kind::Open;
    Nanos bitPeriod = 0;  // BitRate, BitTiming
    CanFrame frame;       // Transmit
    bool on = false;      // Timestamps
};

// One command line without its CR; nullopt for a malformed or unknown command.
std::optional<Command> ParseCommand(std::string_view line);

// The line the adapter sends the host for a frame it received, CR included; with a
// timestamp, four hex digits of milliseconds (0..59999, wrapping every minute).
std::string FormatFrame(const CanFrame& frame, std::optional<uint16_t> stampMs);

// Splits the byte stream from the host into command lines at CR. Line feeds are
// ignored (terminals send CR LF). A line longer than MaxCommandLength is reported as
// overlong once its CR arrives; its bytes are not kept.
class LineReader {
  public:
    // Calls sink(line, overlong) for every line completed by these bytes.
    void Feed(std::string_view bytes, const std::function<void(std::string_view, bool)>& sink);

  private:
    std::string line_;
    bool overlong_ = false;
};

// Status flag bits of the F answer.
inline constexpr uint8_t StatusTxQueueFull = 0x02;
inline constexpr uint8_t StatusDataOverrun = 0x08;
inline constexpr uint8_t StatusBusError = 0x80;

}  // namespace slcan

// The adapter on a segment. Closed it takes no part in traffic; open it acknowledges
// frames at its bit rate (1 Mbit/s until an S or s command sets another), queues the
// frames the host sends and hands the host the frames it receives. Its methods take
// the machine lock, so a gateway thread may call them while the machine runs.
//
// The adapter reaches the host over a serial line of a set baud rate (10 bits a byte:
// start, 8 data, stop), in virtual time: a line of text is carried once all its bytes
// have gone, after the lines before it. Received frames wait in a queue of
// MaxHostQueue frames for the line; a frame that finds the queue full is lost and
// sets the status flag for frames lost to the host (0x08).
class SlcanPort final : public CanPeer, public TimedPart {
  public:
    static constexpr Nanos DefaultBitPeriod = 1000;  // 1 Mbit/s
    static constexpr size_t MaxQueuedFrames = 32;
    // Received frames waiting for the line to the host.
    static constexpr size_t MaxHostQueue = 128;
    // The line of a USB adapter's serial bridge, which carries a fully loaded 1 Mbit/s
    // bus whatever its frames.
    static constexpr uint64_t DefaultLineBaud = 3'000'000;
    static constexpr uint64_t MinLineBaud = 300;
    static constexpr uint64_t MaxLineBaud = 100'000'000;

    explicit SlcanPort(CanBus& bus, uint64_t lineBaud = DefaultLineBaud);
    ~SlcanPort() override;

    // Runs one command line (without its CR) and returns the answer to send back.
    std::string Execute(std::string_view line);
    // The same, with the answer also sent to the host over the line, after what the
    // line carries already; a line too long to be a command (overlong) gets BELL.
    std::string Answer(std::string_view line, bool overlong = false);

    // What the line carried to the host since the last call, in order: frame lines
    // and answers.
    struct HostLine {
        std::string text;
        bool frame;
    };
    std::vector<HostLine> TakeLines();
    // The same as one text.
    std::string TakeOutput();
    // Called (from the machine's thread) when the line has carried text where none
    // waited to be taken.
    void SetOutputReady(std::function<void()> ready);
    // Called under the machine lock when the channel opens (O or L).
    void SetOnOpen(std::function<void()> opened);
    // Frames were lost on the host's side (it did not read them): flagged as the
    // adapter's own losses are.
    void FlagHostOverrun();

    bool IsOpen() const;
    // A frame command now would be refused only because the transmit queue is full.
    bool QueueFull() const;
    // Called under the machine lock when a full transmit queue gets room again.
    void SetRoomReady(std::function<void()> ready);

    uint64_t LineBaud() const { return lineBaud_; }
    uint64_t FramesToHost() const;   // frames the line carried to the host
    uint64_t FramesDropped() const;  // frames lost: the queue to the host was full
    uint64_t FramesOnLine() const;   // frames still waiting for the line or on it
    // What became of the frames the host sent: every frame command ends in one of these.
    uint64_t FramesFromHost() const;  // acknowledged on the bus
    uint64_t FramesClosed() const;    // answered z/Z, then dropped from the queue by C
    uint64_t FramesRefused() const;   // answered BELL: queue full, or the channel not open
    uint64_t FramesQueued() const;    // answered z/Z and still waiting (never acknowledged)
    // The flags the next F would answer: those raised since the last F, O or L.
    uint8_t StatusFlags() const;

    Nanos BitPeriod() override;
    bool Acknowledges() override;
    const CanFrame* PendingTransmission() override;
    void TransmissionDone(bool acknowledged) override;
    void FrameReceived(const CanFrame& frame) override;

    Nanos NextEventAt() override;
    void RunUntil(Nanos now) override;

  private:
    enum class Mode { Closed, Open, ListenOnly };
    struct OnLine {
        HostLine line;
        Nanos carriedAt;
    };
    void SendToHost(std::string text, bool frame);

    uint64_t lineBaud_;
    Mode mode_ = Mode::Closed;
    Nanos bitPeriod_ = DefaultBitPeriod;
    bool timestamps_ = false;
    uint8_t status_ = 0;
    std::deque<CanFrame> queue_;
    std::deque<OnLine> line_;  // not carried yet, in order
    size_t lineFrames_ = 0;    // frames among them
    Nanos lineFreeAt_ = 0;     // when the line has carried all of it
    std::function<void()> roomReady_;
    std::function<void()> onOpen_;
    uint64_t toHost_ = 0;
    uint64_t fromHost_ = 0;
    uint64_t dropped_ = 0;
    uint64_t closed_ = 0;
    uint64_t refused_ = 0;
    // What the line carried, for the gateway's thread, which takes it without the
    // machine lock (a paced machine holds that lock while it waits for the wall clock).
    mutable std::mutex carriedMu_;
    std::vector<HostLine> carried_;
    std::function<void()> outputReady_;
};

}  // namespace sim
