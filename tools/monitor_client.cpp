#include "tools/monitor_client.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "platform/board_regs.h"
#include "platform/rtx.h"
#include "sim/io/candump.h"
#include "vorncan/vorncan.h"

namespace vornsim {
namespace {

constexpr uint32_t Board = 0;
constexpr uint32_t TalkPort = 1;    // sends the answers
constexpr uint32_t ListenPort = 2;  // prints what it receives
constexpr uint32_t BaudIndex1Mbps = 8;
constexpr uint32_t AcceptAllCode = 0;
constexpr uint32_t AcceptAllMask = 0xFFFFFFFF;
constexpr uint32_t PollMs = 1;
constexpr uint32_t MaxYields = 100'000;  // then time runs on even if the routine never comes
constexpr sim::Nanos StampUnit = 100;    // receive timestamps count 100 ns
constexpr char ListenIface[] = "port2";

std::mutex stopMu;
std::function<bool()> stopWhen;

bool StopRequested() {
    std::lock_guard lock(stopMu);
    return !stopWhen || stopWhen();
}

// The library's exports, bound by name as the loader binds a program's imports.
struct Exports {
    decltype(&CAN_ActiveBoard) activeBoard = nullptr;
    decltype(&CAN_CloseBoard) closeBoard = nullptr;
    decltype(&CAN_Reset) reset = nullptr;
    decltype(&CAN_Init) init = nullptr;
    decltype(&CAN_ConfigWithoutStruct) config = nullptr;
    decltype(&CAN_InstallIrq) installIrq = nullptr;
    decltype(&CAN_EnableRxIrq) enableRxIrq = nullptr;
    decltype(&CAN_ReceiveMsg) receive = nullptr;
    decltype(&CAN_SendMsg) send = nullptr;
    decltype(&CAN_Status) status = nullptr;
};

template <typename Fn>
bool Bind(Fn& target, const char* name) {
    target = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
    if (target == nullptr) {
        RtPrintf("monitor: the library has no export %s\n", name);
    }
    return target != nullptr;
}

bool BindAll(Exports& e) {
    return Bind(e.activeBoard, "CAN_ActiveBoard") && Bind(e.closeBoard, "CAN_CloseBoard") &&
           Bind(e.reset, "CAN_Reset") && Bind(e.init, "CAN_Init") &&
           Bind(e.config, "CAN_ConfigWithoutStruct") && Bind(e.installIrq, "CAN_InstallIrq") &&
           Bind(e.enableRxIrq, "CAN_EnableRxIrq") && Bind(e.receive, "CAN_ReceiveMsg") &&
           Bind(e.send, "CAN_SendMsg") && Bind(e.status, "CAN_Status");
}

bool Check(const Exports& e, uint16_t result, const char* call, uint32_t port) {
    if (result == CAN_Success) {
        return true;
    }
    if (port != 0) {
        RtPrintf("monitor: %s port %u failed: ret = %u\n", call, port, static_cast<unsigned>(result));
    } else {
        RtPrintf("monitor: %s failed: ret = %u\n", call, static_cast<unsigned>(result));
    }
    static_cast<void>(e.closeBoard(Board));
    return false;
}

bool SetUp(const Exports& e) {
    const uint16_t active = e.activeBoard(Board);
    if (active != CAN_Success) {
        RtPrintf("monitor: CAN_ActiveBoard failed: ret = %u\n", static_cast<unsigned>(active));
        return false;
    }
    for (const uint32_t port : {TalkPort, ListenPort}) {
        if (!Check(e, e.reset(Board, port), "CAN_Reset", port) ||
            !Check(e, e.init(Board, port), "CAN_Init", port) ||
            !Check(e, e.config(Board, port, AcceptAllCode, AcceptAllMask, BaudIndex1Mbps, 0, 0),
                   "CAN_ConfigWithoutStruct", port)) {
            return false;
        }
    }
    if (!Check(e, e.installIrq(Board), "CAN_InstallIrq", 0)) {
        return false;
    }
    for (const uint32_t port : {TalkPort, ListenPort}) {
        if (!Check(e, e.enableRxIrq(Board, port), "CAN_EnableRxIrq", port)) {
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

void Answer(const Exports& e, const CanPacket& request, Counts& counts) {
    CanPacket reply{};
    reply.extended = request.extended;
    reply.id = request.id;
    reply.rtr = 0;
    reply.length = request.length > sim::MaxDataBytes ? sim::MaxDataBytes : request.length;
    for (uint8_t i = 0; i < reply.length; ++i) {
        reply.data[i] = static_cast<uint8_t>(i + 1);
    }
    const uint16_t result = e.send(Board, TalkPort, &reply);
    if (result == CAN_Success) {
        ++counts.answered;
    } else {
        ++counts.answerFailed;
        RtPrintf("monitor: answer on port %u failed: ret = %u\n", TalkPort, static_cast<unsigned>(result));
    }
}

void Drain(const Exports& e, Counts& counts) {
    CanPacket packet{};
    while (e.receive(Board, ListenPort, &packet) == CAN_Success) {
        ++counts.received;
        const std::string line =
            sim::FormatCandumpFrame(packet.timestamp * StampUnit, ListenIface, FrameOf(packet));
        RtPrintf("%s", line.c_str());
        if (packet.rtr != 0) {
            Answer(e, packet, counts);
        }
    }
    while (e.receive(Board, TalkPort, &packet) == CAN_Success) {
        ++counts.talkPortReceived;
    }
}

bool FrameWaits(const Exports& e) {
    for (const uint32_t port : {TalkPort, ListenPort}) {
        uint8_t status = 0;
        if (e.status(Board, port, &status) == CAN_Success && (status & vorncan::reg::SR_RBS) != 0) {
            return true;
        }
    }
    return false;
}

int MonitorMain() {
    Exports e;
    if (!BindAll(e)) {
        return 1;
    }
    RtPrintf("monitor: board %u ports %u and %u at 1 Mbit/s; port %u received:\n", Board, TalkPort,
             ListenPort, ListenPort);
    if (!SetUp(e)) {
        return 1;
    }
    Counts counts;
    // While a received frame still waits in a controller for the interrupt routine
    // (which runs on a thread of its own with --irq=thread), the monitor yields
    // instead of letting virtual time run on, as the routine would preempt it on the
    // target; so nothing piles up in the controller and every stamp is on time.
    uint32_t yields = 0;
    for (;;) {
        const bool last = StopRequested();
        Drain(e, counts);
        if (yields < MaxYields && FrameWaits(e)) {
            ++yields;
            Sleep(0);
            continue;
        }
        yields = 0;
        if (last) {
            break;
        }
        Sleep(PollMs);
    }
    Drain(e, counts);  // what the routine put in the rings while the last check ran
    static_cast<void>(e.closeBoard(Board));
    RtPrintf(
        "monitor: %llu frames received on port %u, %llu remote frames answered from port %u (%llu failed)\n",
        static_cast<unsigned long long>(counts.received), ListenPort,
        static_cast<unsigned long long>(counts.answered), TalkPort,
        static_cast<unsigned long long>(counts.answerFailed));
    return 0;
}

int32_t RTAPI MonitorStartup(uint32_t /*first*/, void* /*second*/) {
    ExitProcess(static_cast<uint32_t>(MonitorMain()));
}

}  // namespace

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
