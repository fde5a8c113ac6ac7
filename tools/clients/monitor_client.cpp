#include "tools/clients/monitor_client.h"

#include <cstdarg>

#include <mutex>
#include <string>
#include <vector>

#include "platform/board_regs.h"
#include "platform/rtx.h"
#include "sim/io/candump.h"
#include "tools/units/units.h"

namespace vornsim {
namespace {

constexpr uint32_t Board = 0;
constexpr uint32_t TalkPort = 1;    // sends the answers
constexpr uint32_t ListenPort = 2;  // prints what it receives
constexpr uint32_t AcceptAllCode = 0;
constexpr uint32_t AcceptAllMask = 0xFFFFFFFF;
constexpr uint32_t PollMs = 1;
constexpr uint32_t MaxYields = 100'000;  // then time runs on even if the routine never comes
constexpr sim::Nanos StampUnit = 100;    // receive timestamps count 100 ns

std::mutex stopMu;
std::function<bool()> stopWhen;
MonitorSetup setup;  // under stopMu

// The ports the monitor uses, settled when it starts.
struct Ports {
    uint32_t talk = TalkPort;
    uint32_t listen = ListenPort;
    std::string listenIface = "port2";
    std::FILE* status = stderr;
    sim::Nanos stampOffset = 0;
};

Ports TakePorts() {
    std::lock_guard lock(stopMu);
    Ports ports;
    ports.status = setup.status;
    ports.stampOffset = setup.stampOffset;
    if (setup.ports < static_cast<int>(ListenPort)) {
        ports.listen = TalkPort;
        ports.listenIface = "port1";
    }
    return ports;
}

// The monitor's own lines, beside the console.
__attribute__((format(printf, 2, 3))) void Status(const Ports& ports, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(ports.status, "vorncan-sim: monitor: ");
    std::vfprintf(ports.status, format, args);
    va_end(args);
    std::fflush(ports.status);
}

bool StopRequested() {
    std::lock_guard lock(stopMu);
    return !stopWhen || stopWhen();
}

bool Check(const Ports& ports, ClientCalls& e, uint16_t result, const char* call, uint32_t port) {
    if (result == CAN_Success) {
        return true;
    }
    if (port != 0) {
        Status(ports, "%s port %u failed: ret = %u\n", call, port, static_cast<unsigned>(result));
    } else {
        Status(ports, "%s failed: ret = %u\n", call, static_cast<unsigned>(result));
    }
    static_cast<void>(e.CloseBoard(Board));
    return false;
}

// The ports in use: the talking one and, when it is another, the listening one.
std::vector<uint32_t> InUse(const Ports& ports) {
    return ports.talk == ports.listen ? std::vector<uint32_t>{ports.talk}
                                      : std::vector<uint32_t>{ports.talk, ports.listen};
}

bool SetUp(const Ports& ports, ClientCalls& e, uint32_t baudIndex) {
    const uint16_t active = e.ActiveBoard(Board);
    if (active != CAN_Success) {
        Status(ports, "CAN_ActiveBoard failed: ret = %u\n", static_cast<unsigned>(active));
        return false;
    }
    for (const uint32_t port : InUse(ports)) {
        if (!Check(ports, e, e.Reset(Board, port), "CAN_Reset", port) ||
            !Check(ports, e, e.Init(Board, port), "CAN_Init", port) ||
            !Check(ports, e,
                   e.ConfigWithoutStruct(Board, port, AcceptAllCode, AcceptAllMask, baudIndex, 0, 0),
                   "CAN_ConfigWithoutStruct", port)) {
            return false;
        }
    }
    if (!Check(ports, e, e.InstallIrq(Board), "CAN_InstallIrq", 0)) {
        return false;
    }
    for (const uint32_t port : InUse(ports)) {
        if (!Check(ports, e, e.EnableRxIrq(Board, port), "CAN_EnableRxIrq", port)) {
            return false;
        }
    }
    return true;
}

sim::CanFrame FrameOf(const CanPacket& packet) {
    sim::CanFrame frame;
    frame.id = packet.id;
    frame.extended = packet.extended != 0;
    frame.rtr = packet.rtr != 0;
    frame.dlc = packet.length;
    for (uint32_t i = 0; i < sim::MaxDataBytes; ++i) {
        frame.data[i] = packet.data[i];
    }
    return frame;
}

struct Counts {
    uint64_t received = 0;
    uint64_t answered = 0;
    uint64_t answerFailed = 0;
    uint64_t talkPortReceived = 0;
};

void Answer(const Ports& ports, ClientCalls& e, const CanPacket& request, Counts& counts) {
    CanPacket reply{};
    reply.extended = request.extended;
    reply.id = request.id;
    reply.rtr = 0;
    reply.length = request.length > sim::MaxDataBytes ? sim::MaxDataBytes : request.length;
    for (uint8_t i = 0; i < reply.length; ++i) {
        reply.data[i] = static_cast<uint8_t>(i + 1);
    }
    const uint16_t result = e.SendMsg(Board, ports.talk, &reply);
    if (result == CAN_Success) {
        ++counts.answered;
    } else {
        ++counts.answerFailed;
        Status(ports, "answer on port %u failed: ret = %u\n", ports.talk, static_cast<unsigned>(result));
    }
}

void Drain(const Ports& ports, ClientCalls& e, Counts& counts) {
    CanPacket packet{};
    while (e.ReceiveMsg(Board, ports.listen, &packet) == CAN_Success) {
        ++counts.received;
        const std::string line = sim::FormatCandumpFrame(packet.timestamp * StampUnit + ports.stampOffset,
                                                         ports.listenIface, FrameOf(packet));
        e.Print(line);
        if (packet.rtr != 0) {
            Answer(ports, e, packet, counts);
        }
    }
    while (ports.talk != ports.listen && e.ReceiveMsg(Board, ports.talk, &packet) == CAN_Success) {
        ++counts.talkPortReceived;
    }
}

bool FrameWaits(const Ports& ports, ClientCalls& e) {
    for (const uint32_t port : InUse(ports)) {
        uint8_t status = 0;
        if (e.Status(Board, port, &status) == CAN_Success && (status & vorncan::reg::SR_RBS) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int MonitorMain(ClientCalls& e) {
    const Ports ports = TakePorts();
    uint32_t rates[2] = {};
    uint32_t baudIndex = 0;
    {
        std::lock_guard lock(stopMu);
        rates[0] = setup.rates[0];
        rates[1] = setup.rates[1];
        baudIndex = setup.baudIndex;
    }
    // The line comes once every port in use is set up and its receive interrupt is on:
    // from then on nothing the bus carries is missed, so a program that waits for it
    // (a gateway's user, a test) knows its frames will be seen.
    if (!SetUp(ports, e, baudIndex)) {
        return 1;
    }
    if (ports.talk == ports.listen) {
        Status(ports, "board %u port %u at %s; what it receives goes to stdout\n", Board, ports.talk,
               RateText(rates[0]).c_str());
    } else {
        Status(ports, "board %u port %u at %s, port %u at %s; what port %u receives goes to stdout\n", Board,
               ports.talk, RateText(rates[0]).c_str(), ports.listen, RateText(rates[1]).c_str(),
               ports.listen);
    }
    Counts counts;
    // While a received frame still waits in a controller for the interrupt routine
    // (which runs on a thread of its own with --irq=thread), the monitor yields
    // instead of letting virtual time run on, as the routine would preempt it on the
    // target; so nothing piles up in the controller and every stamp is on time.
    uint32_t yields = 0;
    for (;;) {
        const bool last = StopRequested();
        Drain(ports, e, counts);
        if (yields < MaxYields && FrameWaits(ports, e)) {
            ++yields;
            e.Sleep(0);
            continue;
        }
        yields = 0;
        if (last) {
            break;
        }
        e.Sleep(PollMs);
    }
    Drain(ports, e, counts);  // what the routine put in the rings while the last check ran
    static_cast<void>(e.CloseBoard(Board));
    Status(ports, "%llu frames received on port %u, %llu remote frames answered from port %u (%llu failed)\n",
           static_cast<unsigned long long>(counts.received), ports.listen,
           static_cast<unsigned long long>(counts.answered), ports.talk,
           static_cast<unsigned long long>(counts.answerFailed));
    return 0;
}

namespace {

int32_t RTAPI MonitorStartup(uint32_t /*first*/, void* /*second*/) {
    HostClientCalls calls;
    const std::string missing = calls.Bind();
    if (!missing.empty()) {
        Status(TakePorts(), "the library has no export %s\n", missing.c_str());
        ExitProcess(1);
    }
    ExitProcess(static_cast<uint32_t>(MonitorMain(calls)));
}

}  // namespace

void SetMonitorSetup(const MonitorSetup& next) {
    std::lock_guard lock(stopMu);
    setup = next;
}

void SetMonitorStop(std::function<bool()> done) {
    std::lock_guard lock(stopMu);
    stopWhen = std::move(done);
}

int32_t RTAPI MonitorEntry(uint32_t first, void* second) {
    if (first != 0) {
        return _RtssAttachProcessW(first, second, MonitorStartup);
    }
    MonitorStartup(first, second);
    return -1;
}

}  // namespace vornsim
