// What the outside-tool side of a run did, as figures: the traces written, the replay
// and each slcan terminal. The summary prints them and --stats writes them, from the
// same record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornsim {

struct TraceFigures {
    std::string kind;  // "trace" (candump log) or "pcap"
    std::string path;
    uint64_t frames = 0;
    uint64_t errorFrames = 0;   // records of errors on the wire
    uint64_t stateChanges = 0;  // records of a node's change of error state
    bool writeFailed = false;   // nothing after the failed write was written
    uint64_t dropped = 0;       // records a pipe's reader did not take
};

struct ReplayFigures {
    std::string path;
    uint64_t framesInLog = 0;  // data and remote frames of the log to play (every pass)
    uint64_t framesSent = 0;
    uint64_t framesNotSent = 0;  // read but never sent: given up, or left at the end
    uint64_t unacknowledgedAttempts = 0;
    uint32_t linesSkipped = 0;
    uint32_t errorFramesNotReplayed = 0;
    uint32_t linesOutOfOrder = 0;
    uint32_t gapsShortened = 0;
    uint64_t framesNotMapped = 0;  // on interfaces --replay-map leaves out (a file: one pass)
    std::string bus;               // the bus it played onto
    bool started = false;          // false: it waited for a channel that never opened
    bool gaveUp = false;           // a frame waited too long without getting on the bus
    bool logComplete = false;
};

struct SlcanFigures {
    std::string bus;
    std::string terminal;  // /dev/pts/N
    std::string link;      // the user's link to it, or empty
    uint64_t lineBaud = 0;
    uint64_t sessions = 0;
    bool lastSessionOpen = false;  // the last session was still open at the end
    uint64_t commands = 0;
    uint64_t commandsRefused = 0;  // answered BELL
    // Every frame the program sent, by what became of it.
    struct FromProgram {
        uint64_t sent = 0;  // acknowledged on the bus
        uint64_t droppedByClose = 0;
        uint64_t refused = 0;
        uint64_t neverAcknowledged = 0;  // still queued, or held, at the end
    } fromProgram;
    // Every frame the adapter received while its channel was open, likewise.
    struct ToProgram {
        uint64_t written = 0;
        uint64_t lostInFullQueue = 0;
        uint64_t lostWhileClosed = 0;  // carried while no program had the terminal open
        uint64_t notRead = 0;          // lost while 64 KiB waited for the program
        uint64_t leftAtEnd = 0;
    } toProgram;
    uint8_t statusFlags = 0;  // what the next F would answer
};

struct ToolFigures {
    std::vector<TraceFigures> traces;
    std::optional<ReplayFigures> replay;
    std::vector<SlcanFigures> slcan;
};

}  // namespace vornsim
