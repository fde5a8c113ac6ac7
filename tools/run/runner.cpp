#include "tools/run/runner.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <thread>

#include "driver/bit_timing.h"
#include "driver/rx_ring.h"
#include "platform/board_regs.h"
#include "tools/rtss/board_table_image.h"
#include "tools/run/library_query.h"
#include "tools/run/target_client.h"
#include "tools/units/units.h"

// Where an installed runner's images lie, from its own directory.
#ifndef VORNCAN_IMAGES_FROM_BIN
#define VORNCAN_IMAGES_FROM_BIN "../lib/vorncan"
#endif

namespace vornsim {
namespace {

constexpr char LibraryEntryName[] = "VornLibraryEntry";
constexpr char ProgramEntryName[] = "RxTestEntry";
constexpr uint16_t SubSystemBase = 0xC000;  // bits 8-11 carry the port count
constexpr uint32_t SubSystemPortsShift = 8;
constexpr uint32_t PeerPort = 2;

std::string DirectoryOfExecutable() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    std::string text(path, static_cast<size_t>(length));
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string LastLoadError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

sim::Process::Entry EntryOf(void* image, const char* name) {
    return reinterpret_cast<sim::Process::Entry>(dlsym(image, name));
}

// A client image that exports its main gets the start-up a program's runtime gives
// it: main is called with the program's name as its one argument, and its result is
// the process's exit code. One program runs at a time, so one slot holds its main.
using ClientMain = int (*)(int argc, char* argv[]);
constexpr char ClientMainName[] = "main";
std::atomic<ClientMain> clientMain{nullptr};
std::string clientArg0;

int32_t RTAPI ClientStartup(uint32_t /*first*/, void* /*second*/) {
    char* argv[] = {clientArg0.data(), nullptr};
    ExitProcess(static_cast<uint32_t>(clientMain.load()(1, argv)));
}

int32_t RTAPI ClientEntry(uint32_t first, void* second) {
    if (first != 0) {
        return _RtssAttachProcessW(first, second, ClientStartup);
    }
    ClientStartup(first, second);
    return -1;
}

// The process entry of a program image: its main through the start-up above, or a
// process entry of its own named as the test program's is. Null, with the reason,
// when it has neither.
sim::Process::Entry ProgramEntryOf(void* image, const std::string& name, std::string& why) {
    if (auto main = reinterpret_cast<ClientMain>(dlsym(image, ClientMainName))) {
        clientMain = main;
        clientArg0 = name;
        return ClientEntry;
    }
    if (sim::Process::Entry entry = EntryOf(image, ProgramEntryName)) {
        return entry;
    }
    why = std::string("the program image exports neither ") + ClientMainName + " nor " + ProgramEntryName;
    return nullptr;
}

// The bit-rate row of a rate in bit/s, or null.
const vorncan::BaudRow* RowOfRate(uint32_t rate) {
    for (const vorncan::BaudRow& row : vorncan::BaudTable) {
        if (row.bitRate == rate) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// Holds virtual time back to the wall clock: at every tick of virtual time it waits
// until as much wall time has passed since the run began.
class Runner::Pacer final : public sim::TimedPart {
  public:
    static constexpr sim::Nanos Tick = 1'000'000;

    Pacer(sim::Nanos virtualStart, std::chrono::steady_clock::time_point wallStart)
        : virtualStart_(virtualStart), wallStart_(wallStart), next_(virtualStart + Tick) {}

    sim::Nanos NextEventAt() override { return next_; }

    void RunUntil(sim::Nanos now) override {
        std::this_thread::sleep_until(wallStart_ + std::chrono::nanoseconds(now - virtualStart_));
        next_ = now + Tick;
    }

  private:
    sim::Nanos virtualStart_;
    std::chrono::steady_clock::time_point wallStart_;
    sim::Nanos next_;
};

// Runs an action once, at a virtual time: at the first machine event at or after it
// (the cable pull of --pull-at, the stop of --duration).
class Runner::TimedAction final : public sim::TimedPart {
  public:
    TimedAction(sim::Nanos at, std::function<void()> action) : at_(at), action_(std::move(action)) {}

    sim::Nanos NextEventAt() override { return done_ ? UINT64_MAX : at_; }

    void RunUntil(sim::Nanos now) override {
        if (!done_ && now >= at_) {
            done_ = true;
            action_();
        }
    }

  private:
    sim::Nanos at_;
    std::function<void()> action_;
    bool done_ = false;
};

Runner::Runner(RunnerOptions options) : options_(std::move(options)) {
    MakeMachine();
    if (options_.scenario) {
        BuildScenario(*options_.scenario);
    } else {
        BuildBoards();
    }
    WatchBuses();
    WatchPullAfterFrames();
    WatchFrameBound();
    SetPeerRate();
}

void Runner::MakeMachine() {
    sim::MachineOptions machineOptions;
    machineOptions.readCost = options_.readCost;
    machineOptions.writeCost = options_.writeCost;
    // The emulated processor takes the interrupts of the real-target images itself.
    machineOptions.delivery = options_.images.empty() ? options_.delivery : sim::InterruptDelivery::Taken;
    machine_ = std::make_unique<sim::Machine>(machineOptions);
    current_ = std::make_unique<sim::CurrentMachine>(*machine_);
}

// The command line's layout: boards in slots 0, 1, ... of bus 0, each with a bus of its
// own that all its ports join.
void Runner::BuildBoards() {
    for (uint32_t n = 0; n < options_.boards; ++n) {
        sim::BoardLayout layout;
        layout.deviceId = options_.bridge;
        layout.subSystemId = static_cast<uint16_t>(SubSystemBase | (options_.ports << SubSystemPortsShift));
        boards_.push_back(sim::AddBoard(*machine_, 0, n, 0, layout));
        std::string busName = "b";
        busName += std::to_string(n);
        buses_.push_back(std::make_unique<sim::CanBus>(*machine_, busName));
        wiring_.emplace_back();
        for (int port = 1; port <= boards_.back()->Ports(); ++port) {
            boards_.back()->ConnectPort(port, buses_.back().get());
            wiring_.back().push_back(PortRef{n, port});
        }
    }
}

// Each bus's figures (busy time, error frames, bit rate) and its ports' error counters,
// kept at every bus event.
void Runner::WatchBuses() {
    for (size_t n = 0; n < buses_.size(); ++n) {
        BusFigures& figures = busFigures_.emplace_back(BusFigures{});
        figures.name = buses_[n]->Name();
        if (options_.scenario && n < options_.scenario->buses.size()) {
            figures.bitRate = options_.scenario->buses[n].bitRate;
            figures.rateFromScenario = true;
        }
    }
    for (const auto& board : boards_) {
        portErrors_.emplace_back(static_cast<size_t>(board->Ports()));
    }
    for (size_t n = 0; n < buses_.size(); ++n) {
        buses_[n]->AddObserver([this, n](const sim::BusEvent& event) {
            // The error counters as they stand while the ports take part: closing a board
            // resets its controllers, and with them the counters.
            for (const PortRef& port : wiring_[n]) {
                const sim::Sja1000& controller = boards_[port.board]->Controller(port.port);
                if (const std::optional<PortErrors> errors = CountingErrorsOf(controller)) {
                    portErrors_[port.board][static_cast<size_t>(port.port - 1)] = *errors;
                }
            }
            if (event.pulled || event.kind == sim::BusEvent::Kind::StateChange) {
                return;  // on the pulled node's own wire, or no traffic
            }
            BusFigures& figures = busFigures_[n];
            figures.busy += event.end - event.start;
            if (event.kind != sim::BusEvent::Kind::Frame) {
                ++figures.errorFrames;
            }
            // The rate the traffic ran at is its sender's (none for an error frame
            // raised without one). Reading a node's bit period changes nothing.
            const sim::Nanos period =
                event.sender != nullptr ? const_cast<sim::CanNode*>(event.sender)->BitPeriod() : 0;
            if (period != 0) {
                const auto rate = static_cast<uint32_t>(NanosPerSecond / period);
                if (std::find(figures.frameRates.begin(), figures.frameRates.end(), rate) ==
                    figures.frameRates.end()) {
                    figures.frameRates.push_back(rate);
                }
                if (figures.bitRate == 0) {
                    figures.bitRate = rate;
                }
            }
        });
    }
}

// --pull-after: the cable goes after that many frames on board 0's bus.
void Runner::WatchPullAfterFrames() {
    if (!boards_.empty() && options_.pull == PullRule::AfterFrames && options_.pullAfterFrames != 0) {
        buses_.front()->AddObserver([this](const sim::BusEvent& event) {
            if (event.kind == sim::BusEvent::Kind::Frame && !pulled_.load(std::memory_order_relaxed) &&
                ++framesSeen_ == options_.pullAfterFrames) {
                PullCable();
            }
        });
    }
}

// --frames: the run stops after that many frames on the buses.
void Runner::WatchFrameBound() {
    if (options_.runFrames != 0) {
        for (const auto& bus : buses_) {
            bus->AddObserver([this](const sim::BusEvent& event) {
                if (event.kind == sim::BusEvent::Kind::Frame && !event.pulled &&
                    ++framesOnBuses_ == options_.runFrames) {
                    RequestStop(framesBound_);
                }
            });
        }
    }
}

// A peer at another rate: its timing registers hold that rate, and read back as the
// 1 Mbit/s the test program sets, so the set-up sees nothing amiss.
void Runner::SetPeerRate() {
    if (options_.peerRate != 0 && !boards_.empty() &&
        boards_.front()->Ports() >= static_cast<int>(PeerPort)) {
        const vorncan::BaudRow* row = RowOfRate(options_.peerRate);
        const vorncan::BaudRow& configured = vorncan::BaudTable[vorncan::BaudRows - 1];
        if (row != nullptr) {
            std::lock_guard lock(machine_->Lock());
            sim::Sja1000& peer = boards_.front()->Controller(PeerPort);
            peer.Write8(vorncan::reg::BTR0, row->btr0);
            peer.Write8(vorncan::reg::BTR1, row->btr1);
            peer.StickRegister(vorncan::reg::BTR0, configured.btr0);
            peer.StickRegister(vorncan::reg::BTR1, configured.btr1);
        }
    }
}

// The scenario's boards in slots 0, 1, ..., its buses with the ports it wires to them
// (a port on no bus has no cable), its peers and its timeline.
void Runner::BuildScenario(const Scenario& scenario) {
    options_.pull = PullRule::Never;  // the timeline pulls what it pulls
    options_.peerRate = 0;
    options_.boards = static_cast<uint32_t>(scenario.boards.size());
    // The scenario's end bounds the run as --duration and --frames do; the
    // command line's bounds, when given, come first.
    if (scenario.endAt && options_.runFor == 0) {
        options_.runFor = *scenario.endAt;
        durationBound_ = "the scenario's end";
    }
    if (scenario.endAfterFrames && options_.runFrames == 0) {
        options_.runFrames = *scenario.endAfterFrames;
        framesBound_ = "the scenario's end";
    }
    for (uint32_t n = 0; n < scenario.boards.size(); ++n) {
        sim::BoardLayout layout;
        layout.deviceId = scenario.boards[n].bridge;
        layout.subSystemId =
            static_cast<uint16_t>(SubSystemBase | (scenario.boards[n].ports << SubSystemPortsShift));
        boards_.push_back(sim::AddBoard(*machine_, 0, n, 0, layout));
    }
    std::vector<sim::CanBus*> buses;
    for (const ScenarioBus& wiring : scenario.buses) {
        buses_.push_back(std::make_unique<sim::CanBus>(*machine_, wiring.name));
        buses.push_back(buses_.back().get());
        for (const PortRef& port : wiring.ports) {
            boards_.at(port.board)->ConnectPort(port.port, buses.back());
        }
        wiring_.push_back(wiring.ports);
    }
    player_ = std::make_unique<ScenarioPlayer>(scenario, *machine_, std::move(buses),
                                               [this](const PortRef& port) -> sim::Sja1000& {
                                                   return boards_.at(port.board)->Controller(port.port);
                                               });
}

Runner::~Runner() {
    // Images bound for a run that never came are released before the machine goes.
    cpu_.reset();
    machine_->StopInterruptThread();
    ReleaseHostImages();
    player_.reset();
    if (pacer_) {
        machine_->RemoveTimedPart(pacer_.get());
    }
    if (timedPull_) {
        machine_->RemoveTimedPart(timedPull_.get());
    }
    if (timedStop_) {
        machine_->RemoveTimedPart(timedStop_.get());
    }
    // Controllers leave their buses before the buses go, and the buses before the machine.
    for (auto& board : boards_) {
        for (int port = 1; port <= board->Ports(); ++port) {
            board->ConnectPort(port, nullptr);
        }
    }
    buses_.clear();
    current_.reset();
    boards_.clear();
    machine_.reset();
}

const char* ErrorStateName(ErrorState state) {
    switch (state) {
        case ErrorState::Active:
            return "error-active";
        case ErrorState::Warning:
            return "error-warning";
        case ErrorState::Passive:
            return "error-passive";
        case ErrorState::BusOff:
            return "bus-off";
    }
    return "error-active";
}

ErrorState ErrorStateOf(const sim::Sja1000& controller) {
    constexpr uint8_t PassiveLimit = 128;
    const uint8_t status = controller.Peek(vorncan::reg::SR);
    if ((status & vorncan::reg::SR_BS) != 0) {
        return ErrorState::BusOff;
    }
    if (controller.TransmitErrorCount() >= PassiveLimit || controller.ReceiveErrorCount() >= PassiveLimit) {
        return ErrorState::Passive;
    }
    return (status & vorncan::reg::SR_ES) != 0 ? ErrorState::Warning : ErrorState::Active;
}

PortErrors ErrorsOf(const sim::Sja1000& controller) {
    return PortErrors{controller.TransmitErrorRegister(), controller.ReceiveErrorCount(),
                      ErrorStateOf(controller)};
}

std::optional<PortErrors> CountingErrorsOf(const sim::Sja1000& controller) {
    if (controller.InResetMode() && !controller.BusOff()) {
        return std::nullopt;
    }
    return ErrorsOf(controller);
}

double BusLoad(const BusFigures& bus, const RunResult& result) {
    const sim::Nanos span = result.virtualEnd - result.virtualStart;
    return span == 0 ? 0.0 : static_cast<double>(bus.busy) / static_cast<double>(span);
}

void Runner::RequestStop(const std::string& why) {
    std::lock_guard lock(stopMu_);
    if (stopRequested_.load(std::memory_order_relaxed)) {
        return;
    }
    stopWhy_ = why;
    stopRequested_.store(true, std::memory_order_release);
    if (program_ && options_.programEntry == nullptr) {
        program_->Stop(1);
    }
    // A client of the runner's own sees the stop and ends by itself; the processor then
    // ends only a spin of the code it called.
    if (targetCpu_ != nullptr) {
        targetCpu_->RequestStop();
    }
}

Runner::Live Runner::LiveFigures() {
    // Without the machine lock, which a paced run holds while it waits for the wall
    // clock: the bus counts and the pull are read as they stand.
    Live live;
    for (const auto& bus : buses_) {
        live.frames += bus->FramesSent();
        live.ackErrors += bus->AckErrors();
    }
    live.pulled = pulled_.load(std::memory_order_relaxed);
    std::lock_guard lock(stopMu_);
    live.programRunning = program_ != nullptr;
    live.stopping = stopRequested_.load(std::memory_order_relaxed);
    return live;
}

void Runner::PullCable() {
    if (pulled_.load(std::memory_order_relaxed) || boards_.empty()) {
        return;
    }
    std::lock_guard lock(machine_->Lock());
    pulled_.store(true, std::memory_order_relaxed);
    pulledAt_ = buses_.front()->Time();
    buses_.front()->SetConnected(&boards_.front()->Controller(PulledPort), false);
}

void Runner::AddPort(uint32_t board, uint32_t port, uint32_t ringFill, uint32_t dropped, uint32_t cleared,
                     RunResult& result) {
    PortFigures figures{board, port, ringFill, dropped, 0};
    figures.cleared = cleared;
    if (board < boards_.size() && static_cast<int>(port) <= boards_[board]->Ports()) {
        const sim::Sja1000& controller = boards_[board]->Controller(static_cast<int>(port));
        figures.overrun = controller.FramesOverrun();
        figures.sent = controller.FramesSent();
        figures.received = controller.FramesReceived();
        const PortErrors errors = CountingErrorsOf(controller).value_or(portErrors_[board][port - 1]);
        figures.txErrors = errors.tx;
        figures.rxErrors = errors.rx;
        figures.state = errors.state;
    }
    result.ports.push_back(figures);
}

// Every port the target image's table records, read out of the emulated processor's
// memory.
void Runner::AddPorts(const rtss::BoardTableImage& table, RunResult& result) {
    std::lock_guard lock(machine_->Lock());
    result.boardsRecorded = table.boardCount;
    for (uint32_t board = 0; board < table.boardCount && board < vorncan::MaxBoards; ++board) {
        const rtss::BoardEntryImage& entry = table.entries[board];
        for (uint32_t port = 1; port <= entry.portCount && port < vorncan::PortSlots; ++port) {
            AddPort(board, port, vorncan::RingFill(vorncan::UnpackRingPos(entry.ringPos[port])),
                    entry.ringDropped[port], entry.ringCleared[port], result);
        }
    }
}

std::optional<uint32_t> Runner::RingFill(uint32_t board, uint32_t port) {
    if (board >= vorncan::MaxBoards || port >= vorncan::PortSlots) {
        return std::nullopt;
    }
    if (const LibraryPortQueryFn query = libraryQuery_.load(std::memory_order_acquire)) {
        LibraryPortState state;
        query(board, port, &state);
        if (!state.recorded) {
            return std::nullopt;
        }
        return state.ringFill;
    }
    if (tableCpu_ == nullptr) {
        return std::nullopt;
    }
    uint8_t boards = 0;
    uint64_t word = 0;
    const uint32_t entry = tableAt_ + static_cast<uint32_t>(offsetof(rtss::BoardTableImage, entries) +
                                                            board * sizeof(rtss::BoardEntryImage));
    if (!tableCpu_->Read(tableAt_ + offsetof(rtss::BoardTableImage, boardCount), &boards, 1) ||
        board >= boards ||
        !tableCpu_->Read(entry + static_cast<uint32_t>(offsetof(rtss::BoardEntryImage, ringPos) + 8 * port),
                         &word, sizeof word)) {
        return std::nullopt;
    }
    return vorncan::RingFill(vorncan::UnpackRingPos(word));
}

// Every port the host library's table records, asked through its port query.
void Runner::ReadLibraryTable(void* library, RunResult& result) {
    auto query = reinterpret_cast<LibraryPortQueryFn>(dlsym(library, LibraryPortQuery));
    if (query == nullptr) {
        return;
    }
    std::lock_guard lock(machine_->Lock());
    LibraryPortState state;
    query(0, 0, &state);
    result.boardsRecorded = state.boards;
    for (uint32_t board = 0; board < result.boardsRecorded; ++board) {
        query(board, 0, &state);
        const uint32_t ports = state.ports;
        for (uint32_t port = 1; port <= ports; ++port) {
            query(board, port, &state);
            if (state.recorded) {
                AddPort(board, port, state.ringFill, state.ringDropped, state.ringCleared, result);
            }
        }
    }
}

const sim::CanNode* Runner::ScenarioPeer(size_t n) const {
    if (!player_ || !options_.scenario || n >= options_.scenario->peers.size()) {
        return nullptr;
    }
    return &player_->PeerNode(n);
}

std::string TargetImageDirectory(const std::string& images) {
    std::vector<std::string> candidates{images};
    if (images == RtssBuildImages) {
        // The runner lives in build/<preset>/bin: the images the tests build are in
        // build/<preset>/rtss-images/bin, those of the rtss preset in build/rtss/bin.
        const std::string bin = DirectoryOfExecutable();
        candidates = {bin + "/../rtss-images/bin", bin + "/../../rtss/bin"};
    }
    for (const std::string& dir : candidates) {
        if (access((dir + "/" + LibraryTargetImage).c_str(), R_OK) == 0) {
            return dir;
        }
    }
    return "";
}

// Real-target mode: both images loaded into the emulated processor, the program's
// imports bound to the library's exports.
void Runner::BindTargetImages() {
    const std::string dir = TargetImageDirectory(options_.images);
    if (dir.empty()) {
        notBound_ = options_.images == RtssBuildImages
                        ? std::string("no ") + LibraryTargetImage +
                              " beside the runner's build: build the rtss preset first"
                        : std::string("no ") + LibraryTargetImage + " in " + options_.images;
        return;
    }
    cpu_ = std::make_unique<rtss::TargetCpu>(
        *machine_,
        rtss::TargetCpu::Options{options_.bulkPolls, options_.delivery == sim::InterruptDelivery::Thread});
    std::string error;
    targetLibrary_ = cpu_->Load(dir + "/" + LibraryTargetImage, error, options_.libraryBase);
    if (targetLibrary_ == nullptr) {
        notBound_ = "cannot load the library image: " + error;
    } else if (options_.programEntry == nullptr) {
        const std::string path =
            options_.clientImage.empty() ? dir + "/" + ProgramTargetImage : options_.clientImage;
        targetProgram_ = cpu_->Load(path, error);
        if (targetProgram_ == nullptr) {
            notBound_ = "cannot bind the program image: " + error;
        }
    }
    if (!notBound_.empty()) {
        cpu_.reset();
        return;
    }
    // The processor's thread keeps the machine lock between its accesses once the run
    // starts; until then the lock is everyone's as usual.
    machine_->Lock().StopKeeping();
}

// Real-target mode: the same order as with the host images, the processes executed by
// the emulated processor on the calling thread.
void Runner::RunTargetImages(RunResult& result) {
    rtss::TargetCpu& cpu = *cpu_;
    const rtss::LoadedImage* library = targetLibrary_;
    machine_->Lock().StartKeeping();
    result.libraryLoaded = true;
    // The table's address, for the parts that watch the rings while the images run.
    struct TableWatch {
        Runner& runner;
        TableWatch(Runner& r, rtss::TargetCpu& cpu, std::optional<uint32_t> at) : runner(r) {
            std::lock_guard lock(runner.machine_->Lock());
            runner.tableCpu_ = at ? &cpu : nullptr;
            runner.tableAt_ = at.value_or(0);
        }
        ~TableWatch() {
            std::lock_guard lock(runner.machine_->Lock());
            runner.tableCpu_ = nullptr;
        }
        TableWatch(const TableWatch&) = delete;
        TableWatch& operator=(const TableWatch&) = delete;
    } watch(*this, cpu, library->Symbol(rtss::BoardTableSymbol));
    const rtss::Outcome libraryOutcome = cpu.StartProcess(*library);
    if (libraryOutcome.kind == rtss::Outcome::Kind::Exited) {
        result.libraryExit = libraryOutcome.exitCode;
        result.fault = libraryOutcome.why;
        result.notStarted = "VORNCAN_RTX is not running (its process ended with exit code " +
                            std::to_string(libraryOutcome.exitCode) + ")";
        return;
    }
    if (libraryOutcome.kind == rtss::Outcome::Kind::Stopped) {
        result.stopped = "VORNCAN_RTX stopped: " + libraryOutcome.why;
        result.notStarted = "VORNCAN_RTX was stopped: " + libraryOutcome.why;
        return;
    }
    result.libraryResident = true;
    if (options_.programEntry != nullptr) {
        RunTargetClient(cpu, *library, result);
    } else {
        RunTargetProgram(cpu, result);
    }

    rtss::BoardTableImage table{};
    const std::optional<uint32_t> at = library->Symbol(rtss::BoardTableSymbol);
    if (!at || !cpu.Read(*at, &table, sizeof table)) {
        return;
    }
    AddPorts(table, result);
}

// The program image on the emulated processor, bound with the library's: run as its own
// process once the library is resident.
void Runner::RunTargetProgram(rtss::TargetCpu& cpu, RunResult& result) {
    const rtss::LoadedImage* program = targetProgram_;
    {
        std::lock_guard lock(stopMu_);
        if (stopRequested_.load(std::memory_order_relaxed)) {
            result.notStarted = "the run was stopped (" + stopWhy_ + ") before it started";
            return;
        }
        targetCpu_ = &cpu;
    }
    result.programStarted = true;
    const rtss::Outcome outcome = cpu.StartProcess(*program);
    std::lock_guard lock(stopMu_);
    targetCpu_ = nullptr;
    result.stoppedBy = stopWhy_;
    NoteTargetOutcome(outcome, result);
}

// A client of the runner's own on the images: its main runs here, on the thread that
// runs the emulated processor, as a host process of it, and calls the library image's
// exports; a call under which the process ends unwinds it.
void Runner::RunTargetClient(rtss::TargetCpu& cpu, const rtss::LoadedImage& library, RunResult& result) {
    if (options_.programMain == nullptr) {
        result.notStarted = "the " + options_.programName + " runs with the host images only";
        return;
    }
    std::string why;
    if (!cpu.BeginHostProcess(why)) {
        result.notStarted = "cannot start the " + options_.programName + ": " + why;
        return;
    }
    {
        std::lock_guard lock(stopMu_);
        if (stopRequested_.load(std::memory_order_relaxed)) {
            result.notStarted = "the run was stopped (" + stopWhy_ + ") before it started";
            cpu.EndHostProcess();
            return;
        }
        targetCpu_ = &cpu;
    }
    result.programStarted = true;
    TargetClientCalls calls(cpu, library, *machine_);
    std::optional<rtss::Outcome> ended;
    int exitCode = 0;
    try {
        exitCode = options_.programMain(calls);
    } catch (const TargetClientEnded& end) {
        ended = end.outcome;
    }
    cpu.EndHostProcess();
    std::lock_guard lock(stopMu_);
    targetCpu_ = nullptr;
    result.stoppedBy = stopWhy_;
    if (ended) {
        NoteTargetOutcome(*ended, result);
    } else {
        result.programExit = static_cast<uint32_t>(exitCode);
    }
}

void Runner::NoteTargetOutcome(const rtss::Outcome& outcome, RunResult& result) {
    if (outcome.kind == rtss::Outcome::Kind::Exited) {
        result.programExit = outcome.exitCode;
        result.fault = outcome.why;
    } else if (outcome.kind == rtss::Outcome::Kind::Stopped) {
        result.stopped = outcome.why;
    } else {
        result.stopped = "its main thread parked itself";
    }
}

bool Runner::Bind() {
    if (!bindTried_) {
        bindTried_ = true;
        if (options_.images.empty()) {
            BindHostImages();
        } else {
            BindTargetImages();
        }
    }
    return notBound_.empty();
}

RunResult Runner::Run() {
    RunResult result;
    const auto wallStart = std::chrono::steady_clock::now();
    result.virtualStart = machine_->Now();
    if (!Bind()) {
        // Nothing was started: neither image runs unless both are bound.
        result.notStarted = notBound_;
        Finish(result, wallStart);
        return result;
    }
    StartTimedParts(result.virtualStart, wallStart);
    if (options_.images.empty()) {
        RunHostImages(result);
    } else {
        RunTargetImages(result);
        cpu_.reset();
    }
    Finish(result, wallStart);
    return result;
}

// What runs beside the processes: the console's echo, the pull and stop the options
// time, the scenario's timeline and the pacing to the wall clock.
void Runner::StartTimedParts(sim::Nanos virtualStart, std::chrono::steady_clock::time_point wallStart) {
    if (options_.echoConsole) {
        machine_->SetConsoleEcho([this](const std::string& text) {
            if (!options_.echoWholeLines) {
                EchoConsole(text);
                return;
            }
            const std::lock_guard lock(echoMu_);
            echoPending_ += text;
            const size_t end = echoPending_.rfind('\n');
            if (end != std::string::npos) {
                EchoConsole(echoPending_.substr(0, end + 1));
                echoPending_.erase(0, end + 1);
            }
        });
    }
    if (options_.pull == PullRule::AfterFrames && options_.pullAfterFrames == 0) {
        PullCable();
    }
    if (options_.pull == PullRule::AtTime) {
        timedPull_ = std::make_unique<TimedAction>(options_.pullAt, [this] { PullCable(); });
        machine_->AddTimedPart(timedPull_.get());
    }
    if (options_.runFor != 0) {
        timedStop_ = std::make_unique<TimedAction>(virtualStart + options_.runFor,
                                                   [this] { RequestStop(durationBound_); });
        machine_->AddTimedPart(timedStop_.get());
    }
    if (player_) {
        player_->Start(virtualStart);
    }
    if (options_.realTime) {
        pacer_ = std::make_unique<Pacer>(virtualStart, wallStart);
        machine_->AddTimedPart(pacer_.get());
    }
}

// The host images: the library loaded and started, the client run while the library is
// resident, both gone before the run ends.
void Runner::RunHostImages(RunResult& result) {
    // A bus fault ends the process that made the access with exit code 1, at its next
    // call or access from outside the machine (the faulting read itself reads all ones,
    // a faulting write is dropped), and the run goes on to its summary. A fault made by
    // the interrupt routine on a thread of its own ends the client.
    machine_->SetBusFaultHandler([this](const std::string& message) {
        std::lock_guard lock(stopMu_);
        if (fault_.empty()) {
            fault_ = message;
        }
        if (sim::Process* process = sim::Machine::CurrentProcess()) {
            process->Stop(1);
        } else if (program_) {
            program_->Stop(1);
        }
    });
    RunLibrary(result);
    machine_->StopInterruptThread();
    machine_->SetBusFaultHandler(nullptr);
    {
        std::lock_guard lock(stopMu_);
        result.fault = fault_;
    }
    ReleaseHostImages();
}

// The host images: the library's, then the program's bound against it (every symbol
// at once), each with its entry found, before anything runs.
void Runner::BindHostImages() {
    const std::string dir = ImageDirectory(options_.imageDir);
    library_ = LoadLibraryImage(dir + "/" + LibraryImage);
    if (library_ == nullptr) {
        return;
    }
    libraryEntry_ =
        options_.libraryEntry != nullptr ? options_.libraryEntry : EntryOf(library_, LibraryEntryName);
    programEntry_ = options_.programEntry;
    if (libraryEntry_ == nullptr) {
        notBound_ = std::string("the library image has no ") + LibraryEntryName;
    } else if (programEntry_ == nullptr) {
        // A client named without a directory is the file of that name here, never one
        // the dynamic loader would look for on its library path.
        const std::string path = options_.clientImage.empty() ? dir + "/" + ProgramImage
                                 : options_.clientImage.find('/') == std::string::npos
                                     ? "./" + options_.clientImage
                                     : options_.clientImage;
        programImage_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (programImage_ == nullptr) {
            notBound_ = "cannot bind the program image: " + LastLoadError();
        } else {
            programEntry_ = ProgramEntryOf(programImage_, options_.programName, notBound_);
        }
    }
    if (!notBound_.empty()) {
        ReleaseHostImages();
    }
}

// The program's image first: it was bound against the library's.
void Runner::ReleaseHostImages() {
    if (programImage_ != nullptr) {
        dlclose(programImage_);
        programImage_ = nullptr;
    }
    if (library_ != nullptr) {
        {
            std::lock_guard lock(machine_->Lock());
            libraryQuery_.store(nullptr, std::memory_order_release);
        }
        dlclose(library_);
        library_ = nullptr;
    }
}

// Loads the library image and finds its table; null (with the reason noted) when it
// cannot be loaded.
void* Runner::LoadLibraryImage(const std::string& path) {
    // An image left loaded by an earlier run would start with that run's table.
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        notBound_ = path + " is still loaded from an earlier run";
        return nullptr;
    }
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        notBound_ = "cannot load the library image: " + LastLoadError();
    } else {
        libraryQuery_.store(reinterpret_cast<LibraryPortQueryFn>(dlsym(library, LibraryPortQuery)),
                            std::memory_order_release);
    }
    return library;
}

// Starts the library's process; once it stays resident, runs the client to its end,
// reads the library's table and ends the library's process.
void Runner::RunLibrary(RunResult& result) {
    result.libraryLoaded = true;
    std::shared_ptr<sim::Process> libraryProcess = machine_->StartProcess("VORNCAN_RTX", libraryEntry_);
    if (libraryProcess->WaitSettled() == sim::Process::State::Exited) {
        result.libraryExit = libraryProcess->WaitExit();
        result.notStarted = "VORNCAN_RTX is not running (its process ended with exit code " +
                            std::to_string(*result.libraryExit) + ")";
        return;
    }
    result.libraryResident = true;
    RunProgram(result);
    ReadLibraryTable(library_, result);
    libraryProcess->Terminate();
    libraryProcess->WaitExit();
    // Nothing of either image may run once it is gone; the program's image stays
    // loaded until then.
    machine_->StopInterruptThread();
}

// Runs the program's process to its end, unless a stop came first.
void Runner::RunProgram(RunResult& result) {
    std::shared_ptr<sim::Process> process;
    {
        std::lock_guard lock(stopMu_);
        if (stopRequested_.load(std::memory_order_relaxed)) {
            result.notStarted = "the run was stopped (" + stopWhy_ + ") before it started";
            return;
        }
        process = machine_->StartProcess(options_.programName, programEntry_);
        program_ = process;
    }
    result.programStarted = true;
    result.programExit = process->WaitExit();
    std::lock_guard lock(stopMu_);
    program_.reset();
    result.stoppedBy = stopWhy_;
}

void Runner::Finish(RunResult& result, std::chrono::steady_clock::time_point wallStart) {
    result.console = machine_->Console();
    {
        std::lock_guard lock(machine_->Lock());
        for (size_t n = 0; n < buses_.size(); ++n) {
            BusFigures figures = busFigures_[n];
            figures.frames = buses_[n]->FramesSent();
            figures.ackErrors = buses_[n]->AckErrors();
            result.buses.push_back(figures);
        }
    }
    result.interrupts = machine_->InterruptCalls();
    result.accesses = machine_->TotalAccesses();
    result.virtualEnd = machine_->Now();
    if (pulled_.load(std::memory_order_relaxed)) {
        result.pulledAt = pulledAt_;
    }
    if (player_) {
        result.cables = player_->Cables();
        result.events = player_->Played();
        result.peers = player_->Peers();
    }
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    machine_->SetConsoleEcho(nullptr);
    const std::lock_guard lock(echoMu_);
    if (!echoPending_.empty()) {
        EchoConsole(echoPending_);
        echoPending_.clear();
    }
    result.consoleClosed = consoleClosed_.load(std::memory_order_relaxed);
}

// A stdout whose reader went away (a pipe into `head`) ends the run as a signal does;
// what the console prints after that is kept in the result only.
void Runner::EchoConsole(const std::string& text) {
    if (consoleClosed_.load(std::memory_order_relaxed)) {
        return;
    }
    errno = 0;
    if ((std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) &&
        errno == EPIPE) {
        consoleClosed_.store(true, std::memory_order_relaxed);
        RequestStop(StdoutClosed);
    }
}

void UseClient(RunnerOptions& options, const std::string& path) {
    options.clientImage = path;
    std::string name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        name.resize(dot);
    }
    options.programName = name.empty() ? path : name;
}

std::string ImageDirectory(const std::string& given) {
    if (!given.empty()) {
        return given;
    }
    std::string own = DirectoryOfExecutable();
    if (access((own + "/" + LibraryImage).c_str(), F_OK) == 0) {
        return own;
    }
    return own + "/" + VORNCAN_IMAGES_FROM_BIN;
}

}  // namespace vornsim
