// A bus segment for outside programs: the slcan adapter (SlcanPort) served on a
// pseudo-terminal in raw mode. A program opens the terminal's path as it would a
// serial CAN adapter and speaks the slcan protocol to it; the gateway's thread reads
// its commands, answers them and sends it the frames the adapter receives. The
// simulation never waits for the program: a program that stops reading loses frames
// (the adapter's data overrun flag), and bad input only earns a BELL.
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

    explicit SlcanGateway(CanBus& bus, FlowControl flow = FlowControl::Refuse);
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
    // A program has opened the terminal.
    bool Opened() const { return opened_.load(); }
    // A program opened the terminal and every program has closed it again.
    bool HungUp() const { return hungUp_.load(); }

    SlcanPort& Port() { return port_; }
    uint64_t Commands() const { return commands_.load(); }  // lines received
    uint64_t Refused() const { return refused_.load(); }    // lines answered with BELL
    // Frame commands read but never run (held for room when the session ended).
    uint64_t FramesHeld() const { return held_.load(); }

  private:
    void Serve();
    bool ReadCommands();
    void RunLines();
    void WritePending();

    struct Line {
        std::string text;
        bool overlong;
    };

    SlcanPort port_;
    FlowControl flow_;
    slcan::LineReader reader_;
    std::deque<Line> lines_;  // read, not yet run: held while the queue is full
    std::string path_;
    std::string pending_;  // for the program, in order: answers and frame lines
    int master_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};
    std::atomic<bool> hungUp_{false};
    std::atomic<uint64_t> commands_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> held_{0};
};

}  // namespace sim
