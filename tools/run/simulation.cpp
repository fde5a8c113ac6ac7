// The one-call front over the runner: the options record becomes the runner's own,
// its result the plain record of simulation.h.
#include "tools/run/simulation.h"

#include "tools/run/runner.h"

namespace vornsim {

namespace {

PullRule PullRuleOf(CablePull pull) {
    switch (pull) {
        case CablePull::AfterFrames:
            return PullRule::AfterFrames;
        case CablePull::AtTime:
            return PullRule::AtTime;
        case CablePull::Never:
            break;
    }
    return PullRule::Never;
}

RunnerOptions RunnerOptionsOf(const SimulationOptions& given) {
    RunnerOptions options;
    options.boards = given.boards;
    options.ports = given.ports;
    options.bridge = given.bridge;
    options.pull = PullRuleOf(given.pull);
    options.pullAfterFrames = given.pullAfterFrames;
    options.pullAt = given.pullAtNanos;
    options.runFor = given.runForNanos;
    options.runFrames = given.runFrames;
    options.imageDir = given.imageDir;
    if (!given.clientImage.empty()) {
        UseClient(options, given.clientImage);
    }
    options.images = given.images;
    options.echoConsole = given.echoConsole;
    options.libraryEntry = given.libraryEntry;
    options.programEntry = given.programEntry;
    if (!given.programName.empty()) {
        options.programName = given.programName;
    }
    return options;
}

SimulatedBus BusOf(const BusFigures& figures) {
    return {figures.name,        figures.frames, figures.ackErrors,
            figures.errorFrames, figures.busy,   figures.bitRate};
}

SimulatedPort PortOf(const PortFigures& figures) {
    SimulatedPort port;
    port.board = figures.board;
    port.port = figures.port;
    port.ringFill = figures.ringFill;
    port.dropped = figures.dropped;
    port.cleared = figures.cleared;
    port.overrun = figures.overrun;
    port.sent = figures.sent;
    port.received = figures.received;
    port.txErrors = figures.txErrors;
    port.rxErrors = figures.rxErrors;
    port.state = ErrorStateName(figures.state);
    return port;
}

}  // namespace

SimulationResult RunSimulation(const SimulationOptions& options) {
    const RunnerOptions runnerOptions = RunnerOptionsOf(options);
    Runner runner(runnerOptions);
    const RunResult run = runner.Run();

    SimulationResult result;
    result.libraryResident = run.libraryResident;
    result.libraryExit = run.libraryExit;
    result.programStarted = run.programStarted;
    result.programExit = run.programExit;
    result.programName = runnerOptions.programName;
    result.notStarted = run.notStarted;
    result.stoppedBy = run.stoppedBy;
    result.fault = run.fault;
    result.stopped = run.stopped;
    result.console = run.console;
    for (const BusFigures& bus : run.buses) {
        result.buses.push_back(BusOf(bus));
    }
    for (const PortFigures& port : run.ports) {
        result.ports.push_back(PortOf(port));
    }
    result.interrupts = run.interrupts;
    result.accesses = run.accesses;
    result.virtualNanos = run.virtualEnd - run.virtualStart;
    return result;
}

}  // namespace vornsim
