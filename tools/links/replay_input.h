// The replay of a candump log onto board 0's bus: the log read and checked before the
// run, its frames handed to a replaying peer one line at a time as they fall due, and
// what became of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/io/replay_peer.h"
#include "tools/links/tool_figures.h"
#include "tools/run/bus_tool_options.h"
#include "tools/run/runner.h"

namespace vornsim {

class ReplayInput {
  public:
    // Bad lines of a replay log printed before the rest are only counted.
    static constexpr size_t ReportedLines = 20;
    // How long the replay's frame may wait while none of its frames gets through
    // before the replay gives up the rest.
    static constexpr sim::Nanos ReplayStall = 1'000'000'000;
    // The longest gap between the times of two lines that the replay keeps; a longer
    // one is shortened to this.
    static constexpr sim::Nanos MaxReplayGap = 60'000'000'000;
    // The longest run the monitor serves, in virtual time: a log may span no more.
    static constexpr sim::Nanos MaxRunTime = 86'400'000'000'000;

    // The replay of the log at `path`. With `onOpen` its times count from the first
    // time the slcan channel on its bus opens (ChannelOpened), not from the run's start.
    // `play` says how (speed, gap, loops, interfaces), `bus` where.
    ReplayInput(Runner& runner, std::string path, bool onOpen, ReplayPlay play, sim::CanBus& bus);
    ~ReplayInput();
    ReplayInput(const ReplayInput&) = delete;
    ReplayInput& operator=(const ReplayInput&) = delete;

    // Reads and checks the log (a regular file whole, a pipe up to its first good line),
    // telling `messages` about the lines of note, and puts the replaying peer on board
    // 0's bus, its times counted from `runStart`. False with the reason printed.
    bool Start(std::FILE* messages, sim::Nanos runStart);
    // The slcan channel on the replay's bus opened (machine lock held): a replay that
    // waits for it begins now.
    void ChannelOpened();
    // The run must go on for the replay: frames are left that still get on the bus, or
    // it waits for its channel while the slcan session lasts. A frame that has not got
    // through for ReplayStall gives the rest up.
    bool KeepsRunGoing(bool sessionOver);
    // Tells `messages` what became of the replay, once the run is over.
    void ReportEnd(std::FILE* messages, bool allowDrops) const;
    // Frames of the log read but not sent (given up, or left at the end).
    uint64_t FramesNotSent() const;
    // Every frame of the log was read and sent.
    bool AllSent() const;
    // The log's contents changed during the run (its size or its modification time).
    bool Changed() const;
    ReplayFigures Figures() const;
    // The peer that plays the log onto its bus, once started.
    const sim::CanNode* Node() const { return peer_.get(); }

  private:
    class LogInput;

    Runner& runner_;
    std::string path_;
    bool onOpen_;
    ReplayPlay play_;
    sim::CanBus& bus_;
    std::unique_ptr<LogInput> log_;
    std::unique_ptr<sim::ReplayPeer> peer_;
};

}  // namespace vornsim
