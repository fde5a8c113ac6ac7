// A bus segment for outside programs: the slcan adapter (SlcanPort) served on a
// pseudo-terminal in raw mode. A program opens the terminal's path as it would a
// serial CAN adapter and speaks the slcan protocol to it; the gateway's thread reads
// its commands, answers them and writes it what the adapter's line to the host
// carries. The simulation never waits for the program: a program that stops reading
// loses frames (the flag for frames lost to the host), and bad input only earns a
// BELL.
//
// As an adapter on a serial port does not see the host close the port, the adapter
// stays as it is when every program has closed the terminal: its channel stays open,
// it goes on taking part in the bus, and what its line carries meanwhile is lost to
// the host and counted. What the program had not read when it closed the terminal is
// discarded, as a serial port does on close. A program that opens the terminal again
// starts a new session with the adapter as the last one left it.
//
// A frame the program sends while the transmit queue is full is refused with BELL
// (FlowControl::Refuse), or, with FlowControl::Block, held: the gateway reads nothing
// more from the terminal until the queue has room, so the program's writes block as
// on a serial line with flow control, and no frame is refused for lack of room.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "sim/io/slcan.h"

namespace sim {

class SlcanGateway {
  public:
    static constexpr size_t MaxPending = 64 * 1024;  // answer and frame bytes not yet written

    enum class FlowControl { Refuse, Block };

    explicit SlcanGateway(CanBus& bus, FlowControl flow = FlowControl::Refuse,
                          uint64_t lineBaud = SlcanPort::DefaultLineBaud);
    ~SlcanGateway();
    SlcanGateway(const SlcanGateway&) = delete;
    SlcanGateway& operator=(const SlcanGateway&) = delete;

    // Creates the pseudo-terminal and starts serving it; false with a message when the
    // terminal cannot be made.
    bool Start(std::string& error);
    // Stops serving and closes the terminal; the adapter leaves the bus when the
    // gateway goes.
    void Stop();

    // The path of the terminal's program side (/dev/pts/N).
    const std::string& PtyPath() const { return path_; }
    // No program has the terminal open now, and one had.
    bool HungUp() const { return hungUp_.load(); }
    // Sessions: times a program opened the terminal with none having it open, and
    // times every program had closed it again.
    uint64_t Sessions() const { return sessions_.load(); }
    uint64_t SessionsClosed() const { return closes_.load(); }

    SlcanPort& Port() { return port_; }
    uint64_t Commands() const { return commands_.load(); }  // lines received
    uint64_t Refused() const { return refused_.load(); }    // lines answered with BELL
    // Frame commands read but never run (held for room when the session ended).
    uint64_t FramesHeld() const { return held_.load(); }
    // What became of the frames the line carried to the terminal: written for the
    // program, lost while no program had the terminal open, lost because the program
    // did not read them (64 KiB waited), or still waiting to be written at the end.
    uint64_t FramesWritten() const { return written_.load(); }
    uint64_t FramesWhileClosed() const { return whileClosed_.load(); }
    uint64_t FramesUnread() const { return unread_.load(); }
    uint64_t FramesLeft() const { return left_.load(); }

  private:
    void Serve();
    void TakeCarried();
    bool ReadCommands();
    void RunLines();
    void WritePending();
    void HangUp();
    void CheckReopened();
    uint64_t FramesPending() const;
    void DropPending(std::atomic<uint64_t>& lost);

    struct Line {
        std::string text;
        bool overlong;
    };

    SlcanPort port_;
    FlowControl flow_;
    slcan::LineReader reader_;
    std::deque<Line> lines_;  // read, not yet run: held while the queue is full
    std::string path_;
    std::string pending_;   // for the program, in order: answers and frame lines
    bool midLine_ = false;  // the bytes written so far end inside a line
    int master_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hungUp_{false};
    std::atomic<uint64_t> sessions_{0};
    std::atomic<uint64_t> closes_{0};
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> whileClosed_{0};
    std::atomic<uint64_t> unread_{0};
    std::atomic<uint64_t> left_{0};
    std::atomic<uint64_t> commands_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> held_{0};
};

}  // namespace sim
