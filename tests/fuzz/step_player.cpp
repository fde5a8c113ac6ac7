#include "tests/fuzz/step_player.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "driver/board_table.h"
#include "platform/board_regs.h"
#include "tests/export_rows.h"
#include "tests/fuzz/fuzz_report.h"
#include "vorncan/vorncan.h"

namespace vornfuzz {
namespace {

namespace reg = vorncan::reg;
using vorncan::BoardEntry;
using vorncan::boardTable;
using vorncan::MaxBoards;
using vorncan::RingSize;
using vorntest::CallView;

constexpr uint8_t Sentinel = 0xA5;
constexpr sim::Nanos MaxAdvance = 2'000'000;
constexpr uint32_t MaxStdId = 0x7FF;
constexpr uint32_t MaxExtId = 0x1FFFFFFF;
constexpr uint8_t MaxDataBytes = 8;
// A flood delivers between a ring's worth less a tenth and two rings' worth of frames.
constexpr uint32_t MinFlood = RingSize - RingSize / 10;
constexpr uint32_t MaxFlood = 2 * RingSize + RingSize / 10;
constexpr uint32_t MaxPulseLooks = 8;

bool Untouched(const uint8_t* bytes, size_t count) {
    return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == Sentinel; });
}

// An output variable on the heap, sentinel-filled, exactly its size, so the address
// sanitizer catches any access beyond it.
template <typename T>
struct Out {
    std::unique_ptr<T> value = std::make_unique<T>();
    Out() { std::memset(value.get(), Sentinel, sizeof(T)); }
    T* get() { return value.get(); }
    bool Untouched() const {
        return vornfuzz::Untouched(reinterpret_cast<const uint8_t*>(value.get()), sizeof(T));
    }
};

// ---- Arguments ------------------------------------------------------------------------

uint32_t BoardArg(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
            return in.ConsumeIntegral<uint32_t>();
        case 1:
            return in.ConsumeIntegralInRange<uint32_t>(MaxBoards, 0xFF);
        case 2:
            return (in.ConsumeIntegralInRange<uint32_t>(1, 0xFFFFFF) << 8) |
                   in.ConsumeIntegralInRange<uint32_t>(0, 3);
        default:
            return in.ConsumeIntegralInRange<uint32_t>(0, boardTable.boardCount);
    }
}

uint32_t PortArg(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
            return in.ConsumeIntegral<uint32_t>();
        case 1:
            return (in.ConsumeIntegralInRange<uint32_t>(1, 0xFFFFFF) << 8) |
                   in.ConsumeIntegralInRange<uint32_t>(0, 5);
        default:
            return in.ConsumeIntegralInRange<uint32_t>(0, 5);
    }
}

uint32_t Flag(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 1) : in.ConsumeIntegral<uint32_t>();
}

// ---- The exports ------------------------------------------------------------------------
// Each play reads the export's own arguments after board and port, makes the call and
// fills the view's result and outputs.

using Play = void (*)(FuzzedDataProvider& in, CallView& v, uint32_t board, uint32_t port);

struct ExportPlay {
    const char* name;  // its row
    bool takesPort;
    Play play;
};

void Info(CallView& v, uint32_t board) {
    Out<uint32_t> out[6];
    v.result = CAN_GetBoardInf(board, out[0].get(), out[1].get(), out[2].get(), out[3].get(), out[4].get(),
                               out[5].get());
    for (size_t n = 0; n < 6; ++n) {
        v.outputWritten = v.outputWritten || !out[n].Untouched();
        v.output[n] = *out[n].get();
    }
}

// One byte handed back.
template <typename Export>
void ByteOut(CallView& v, Export&& call) {
    Out<uint8_t> out;
    v.result = call(out.get());
    v.outputWritten = !out.Untouched();
    v.output[0] = *out.get();
}

// The bit period in 10 ns units of a bit-rate index (0: BTR0 and BTR1 as given), from
// the bit-rate table and the controller's timing: (BRP + 1) x 125 ns a quantum,
// TSEG1 + TSEG2 + 3 quanta a bit.
uint32_t BitTime(uint8_t index, uint32_t btr0, uint32_t btr1) {
    static constexpr uint8_t Rows[8][2] = {{0x31, 0x1C}, {0x18, 0x1C}, {0x09, 0x1C}, {0x03, 0x1C},
                                           {0x01, 0x1C}, {0x00, 0x1C}, {0x00, 0x16}, {0x00, 0x14}};
    const uint32_t t0 = index == 0 ? (btr0 & 0xFF) : Rows[index - 1][0];
    const uint32_t t1 = index == 0 ? (btr1 & 0xFF) : Rows[index - 1][1];
    return ((((t1 >> 4) & 7) + (t1 & 0x0F) + 3) * ((t0 & 0x3F) + 1) * 200) >> 4;
}

void Configure(FuzzedDataProvider& in, CallView& v, uint32_t board, uint32_t port, bool record) {
    const uint32_t code32 = in.ConsumeIntegral<uint32_t>();
    const uint32_t mask32 = in.ConsumeBool() ? 0xFFFFFFFF : in.ConsumeIntegral<uint32_t>();
    const uint32_t baud =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 9) : in.ConsumeIntegral<uint32_t>();
    const uint32_t btr0 = in.ConsumeIntegral<uint32_t>();
    const uint32_t btr1 = in.ConsumeIntegral<uint32_t>();
    if (record) {
        auto config = std::make_unique<CanPortConfig>();
        config->acceptanceCode = code32;
        config->acceptanceMask = mask32;
        config->baudIndex = static_cast<uint8_t>(baud);
        config->btr0 = static_cast<uint8_t>(btr0);
        config->btr1 = static_cast<uint8_t>(btr1);
        config->reserved = Sentinel;
        v.result = CAN_Config(board, port, config.get());
    } else {
        v.result = CAN_ConfigWithoutStruct(board, port, code32, mask32, baud, btr0, btr1);
    }
    const auto index = static_cast<uint8_t>(baud);
    if (v.result == CAN_Success && index > 8) {
        Fail("a baud index of %u was taken", index);
    }
    // Past its initialisation a configuration stores the bit time of its timing values
    // before any register step; an index above 8 stores nothing.
    if (v.refusal != CAN_Success || v.result == CAN_PortInitFailed) {
        return;
    }
    const uint32_t stored = v.entry->bitTime[v.port];
    const uint32_t expected = index > 8 ? v.PortBefore().bitTime : BitTime(index, btr0, btr1);
    if (stored != expected) {
        Fail(
            "a configuration with index %u, BTR0 0x%02x, BTR1 0x%02x returned %llu and left bitTime %u, not "
            "%u",
            index, static_cast<uint8_t>(btr0), static_cast<uint8_t>(btr1),
            static_cast<unsigned long long>(v.result), stored, expected);
    }
}

// A raw register access at an offset beyond the controller's registers is refused as
// a bad port is (both silent).
uint32_t RawOffset(FuzzedDataProvider& in, CallView& v) {
    const uint32_t offset =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 130) : in.ConsumeIntegral<uint32_t>();
    if (v.refusal == CAN_Success && static_cast<uint16_t>(offset) >= reg::ControllerRegisters) {
        v.refusal = CAN_PortOutOfRange;
    }
    return offset;
}

void Send(FuzzedDataProvider& in, CallView& v, uint32_t board, uint32_t port, bool packet) {
    const uint32_t extended = Flag(in);
    const uint32_t id = in.ConsumeIntegral<uint32_t>();
    const uint32_t rtr = Flag(in);
    const uint32_t length =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 9) : in.ConsumeIntegral<uint32_t>();
    if (packet) {
        auto msg = std::make_unique<CanPacket>();
        std::memset(msg.get(), Sentinel, sizeof(CanPacket));
        msg->extended = static_cast<uint8_t>(extended);
        msg->id = id;
        msg->rtr = static_cast<uint8_t>(rtr);
        msg->length = static_cast<uint8_t>(length);
        v.result = CAN_SendMsg(board, port, msg.get());
    } else {
        // Exactly the bytes the send may read: any read beyond is caught.
        const size_t n = std::min<size_t>(static_cast<uint8_t>(length), MaxDataBytes);
        std::unique_ptr<uint8_t[]> data(new uint8_t[n]);
        std::memset(data.get(), Sentinel, n);
        v.result = CAN_SendWithoutStruct(board, port, extended, id, rtr, length, data.get());
    }
}

void ReceiveFields(CallView& v, uint32_t board, uint32_t port) {
    Out<uint8_t> extended, rtr, length;
    Out<uint32_t> id, high, low;
    Out<std::array<uint8_t, MaxDataBytes>> data;
    v.result = CAN_ReceiveWithoutStruct(board, port, extended.get(), id.get(), rtr.get(), length.get(),
                                        data.get()->data(), high.get(), low.get());
    v.outputWritten = !extended.Untouched() || !rtr.Untouched() || !length.Untouched() || !id.Untouched() ||
                      !high.Untouched() || !low.Untouched();
    if (v.result != CAN_Success) {
        v.outputWritten = v.outputWritten || !data.Untouched();
        return;
    }
    const uint8_t n = std::min(*length.get(), MaxDataBytes);
    v.wroteOutside = !Untouched(data.get()->data() + n, MaxDataBytes - n);
    v.frame = {*extended.get(), *id.get(), *rtr.get(), *length.get(),
               (static_cast<uint64_t>(*high.get()) << 32) | *low.get()};
}

void ReceivePacket(CallView& v, uint32_t board, uint32_t port) {
    Out<CanPacket> packet;
    v.result = CAN_ReceiveMsg(board, port, packet.get());
    v.outputWritten = !packet.Untouched();
    if (v.result != CAN_Success) {
        return;
    }
    const CanPacket& got = *packet.get();
    const uint8_t n = std::min(got.length, MaxDataBytes);
    v.wroteOutside = !Untouched(got.reserved0, sizeof got.reserved0) ||
                     !Untouched(got.reserved1, sizeof got.reserved1) ||
                     !Untouched(got.data + n, MaxDataBytes - n);
    v.frame = {got.extended, got.id, got.rtr, got.length, got.timestamp};
}

// In the order the input numbers them.
constexpr ExportPlay Plays[] = {
    {"GetDllVersion", false,
     [](FuzzedDataProvider&, CallView& v, uint32_t, uint32_t) { v.result = CAN_GetDllVersion(); }},
    {"TotalBoard", false,
     [](FuzzedDataProvider&, CallView& v, uint32_t, uint32_t) { v.result = CAN_TotalBoard(); }},
    {"GetSystemFreq", false,
     [](FuzzedDataProvider&, CallView& v, uint32_t, uint32_t) { v.result = CAN_GetSystemFreq(); }},
    {"GetBoardInf", false, [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t) { Info(v, b); }},
    {"GetCardPortNum", false,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t) {
         ByteOut(v, [b](uint8_t* out) { return CAN_GetCardPortNum(b, out); });
     }},
    {"ActiveBoard", false,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t) { v.result = CAN_ActiveBoard(b); }},
    {"BoardIsActive", false,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t) { v.result = CAN_BoardIsActive(b); }},
    {"Exit", false, [](FuzzedDataProvider&, CallView&, uint32_t b, uint32_t) { CAN_Exit(b); }},
    {"CloseBoard", false,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t) { v.result = CAN_CloseBoard(b); }},
    {"Reset", true,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t p) { v.result = CAN_Reset(b, p); }},
    {"Init", true,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t p) { v.result = CAN_Init(b, p); }},
    {"ConfigWithoutStruct", true,
     [](FuzzedDataProvider& in, CallView& v, uint32_t b, uint32_t p) { Configure(in, v, b, p, false); }},
    {"Config", true,
     [](FuzzedDataProvider& in, CallView& v, uint32_t b, uint32_t p) { Configure(in, v, b, p, true); }},
    {"Status", true,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t p) {
         ByteOut(v, [b, p](uint8_t* out) { return CAN_Status(b, p, out); });
     }},
    {"InputByte", true,
     [](FuzzedDataProvider& in, CallView& v, uint32_t b, uint32_t p) {
         const uint32_t offset = RawOffset(in, v);
         v.result = CAN_InputByte(b, p, offset);
     }},
    {"OutputByte", true,
     [](FuzzedDataProvider& in, CallView& v, uint32_t b, uint32_t p) {
         // Raw writes may set anything but the registers that would make the board
         // interrupt without end when a test fault also holds (see StickRegister).
         const uint32_t offset = RawOffset(in, v);
         CAN_OutputByte(b, p, offset, in.ConsumeIntegral<uint32_t>());
     }},
    {"ClearDataOverrun", true,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t p) { v.result = CAN_ClearDataOverrun(b, p); }},
    {"SendWithoutStruct", true,
     [](FuzzedDataProvider& in, CallView& v, uint32_t b, uint32_t p) { Send(in, v, b, p, false); }},
    {"SendMsg", true,
     [](FuzzedDataProvider& in, CallView& v, uint32_t b, uint32_t p) { Send(in, v, b, p, true); }},
    {"ReceiveWithoutStruct", true,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t p) { ReceiveFields(v, b, p); }},
    {"ReceiveMsg", true,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t p) { ReceivePacket(v, b, p); }},
    {"RxMsgCount", true,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t p) { v.result = CAN_RxMsgCount(b, p); }},
    {"ClearSoftBuffer", true,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t p) { v.result = CAN_ClearSoftBuffer(b, p); }},
    {"InstallIrq", false,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t) { v.result = CAN_InstallIrq(b); }},
    {"RemoveIrq", false,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t) { v.result = CAN_RemoveIrq(b); }},
    {"IrqStatus", false,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t) {
         ByteOut(v, [b](uint8_t* out) { return CAN_IrqStatus(b, out); });
     }},
    {"EnableRxIrq", true,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t p) { v.result = CAN_EnableRxIrq(b, p); }},
    {"DisableRxIrq", true,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t p) { v.result = CAN_DisableRxIrq(b, p); }},
    {"RxIrqStatus", true,
     [](FuzzedDataProvider&, CallView& v, uint32_t b, uint32_t p) {
         ByteOut(v, [b, p](uint8_t* out) { return CAN_RxIrqStatus(b, p, out); });
     }},
};
constexpr uint32_t ExportCount = std::size(Plays);
static_assert(ExportCount == 29, "every export, in the input's numbering");

}  // namespace

// ---- Steps ------------------------------------------------------------------------------

template <typename PlayCall>
uint64_t StepPlayer::Call(const char* name, uint32_t board, uint32_t port, PlayCall&& play) {
    const vorntest::ExportRow& row = vorntest::RowOf(name);
    CallView view = checker_.Begin(row, board, port);
    play(view);
    checker_.End(row, view);
    return view.result;
}

void StepPlayer::Step() {
    const uint8_t kind = in_.ConsumeIntegral<uint8_t>();
    if (kind < 148) {
        CallExport(kind % ExportCount);
    } else if (kind < 151) {
        Flood();
    } else if (kind < 155) {
        PulseInterrupt();
    } else if (kind < 158) {
        SwitchWithStuckIer();
    } else if (kind < 160) {
        CloseWithRoutineInside();
    } else if (kind < 176) {
        BringUp();
    } else if (kind < 200) {
        Arrive();
    } else if (kind < 212) {
        PeerSends();
    } else if (kind < 226) {
        Advance();
    } else if (kind < 242) {
        ToggleFault();
    } else {
        StickRegister();
    }
    checker_.CheckAfterStep();
}

void StepPlayer::CallExport(uint32_t which) {
    const ExportPlay& e = Plays[which];
    const uint32_t board = BoardArg(in_);
    Trace("call export %u board 0x%x", which, board);
    const uint32_t port = e.takesPort ? PortArg(in_) : 0;
    Call(e.name, board, port, [&](CallView& v) { e.play(in_, v, board, port); });
}

// The road to ring reception in one step, as a client takes it: activate, configure
// at 1 Mbit/s accepting everything, install the routine, enable the port's receive
// interrupt. Each call may still fail under the faults in force.
void StepPlayer::BringUp() {
    const uint32_t board = in_.ConsumeIntegralInRange<uint32_t>(0, boardTable.boardCount);
    const uint32_t port = in_.ConsumeIntegralInRange<uint32_t>(1, 4);
    BringUpPort(board, port);
}

void StepPlayer::BringUpPort(uint32_t board, uint32_t port) {
    Trace("bring up board %u port %u", board, port);
    Call("ActiveBoard", board, 0, [&](CallView& v) { v.result = CAN_ActiveBoard(board); });
    Call("ConfigWithoutStruct", board, port,
         [&](CallView& v) { v.result = CAN_ConfigWithoutStruct(board, port, 0, 0xFFFFFFFF, 8, 0, 0); });
    Call("InstallIrq", board, 0, [&](CallView& v) { v.result = CAN_InstallIrq(board); });
    Call("EnableRxIrq", board, port, [&](CallView& v) { v.result = CAN_EnableRxIrq(board, port); });
}

// A frame arrives at a controller, as if from the bus.
void StepPlayer::Arrive() {
    if (rig_.boards.empty()) {
        return;
    }
    Placed& p = rig_.boards[in_.ConsumeIntegralInRange<size_t>(0, rig_.boards.size() - 1)];
    if (p.board->Ports() == 0) {
        return;
    }
    sim::CanFrame frame;
    frame.extended = in_.ConsumeBool();
    frame.id = in_.ConsumeIntegral<uint32_t>() & (frame.extended ? MaxExtId : MaxStdId);
    frame.rtr = in_.ConsumeIntegralInRange<int>(0, 7) == 0;
    frame.dlc = in_.ConsumeIntegralInRange<uint8_t>(0, 15);
    for (uint8_t& byte : frame.data) {
        byte = in_.ConsumeIntegral<uint8_t>();
    }
    const int port = in_.ConsumeIntegralInRange<int>(1, p.board->Ports());
    Trace("arrive port %d id 0x%x dlc %u", port, frame.id, frame.dlc);
    const uint32_t copies = in_.ConsumeIntegralInRange<uint32_t>(1, 4);
    for (uint32_t n = 0; n < copies; ++n) {
        {
            std::lock_guard lock(rig_.machine->Lock());
            p.board->Controller(port).InjectFrame(frame);
        }
        rig_.machine->PollInterrupts();
    }
    checker_.TakeLog();
}

// The peer on the bus queues a burst; it goes out as time passes.
void StepPlayer::PeerSends() {
    const uint32_t count = in_.ConsumeIntegralInRange<uint32_t>(1, 8);
    const sim::Nanos start = rig_.machine->Now() + in_.ConsumeIntegralInRange<sim::Nanos>(0, 200'000);
    for (uint32_t n = 0; n < count; ++n) {
        sim::CanFrame frame;
        frame.extended = in_.ConsumeBool();
        frame.id = in_.ConsumeIntegral<uint32_t>() & (frame.extended ? MaxExtId : MaxStdId);
        frame.dlc = in_.ConsumeIntegralInRange<uint8_t>(0, 8);
        rig_.peer->Send(start, frame);
        Trace("peer sends id 0x%x at %llu", frame.id, static_cast<unsigned long long>(start));
    }
}

void StepPlayer::Advance() {
    const sim::Nanos delta = in_.ConsumeIntegralInRange<sim::Nanos>(0, MaxAdvance);
    Trace("advance %llu ns from %llu", static_cast<unsigned long long>(delta),
          static_cast<unsigned long long>(rig_.machine->Now()));
    rig_.machine->Advance(delta);
    checker_.TakeLog();
}

void StepPlayer::ToggleFault() {
    sim::MachineFaults& f = rig_.machine->Faults();
    const int kind = in_.ConsumeIntegralInRange<int>(0, 5);
    Trace("toggle fault %d", kind);
    if (kind <= 2 && !rig_.addressPool.empty()) {
        std::set<uint64_t>& set = kind == 0 ? f.translateFails : kind == 1 ? f.mapFails : f.unmapFails;
        const uint64_t address =
            rig_.addressPool[in_.ConsumeIntegralInRange<size_t>(0, rig_.addressPool.size() - 1)];
        if (set.erase(address) == 0) {
            set.insert(address);
            ++figures.faults;
        }
    } else if (kind == 3) {
        f.attachRefused = !f.attachRefused;
        figures.faults += f.attachRefused ? 1 : 0;
    } else if (kind == 4) {
        f.releaseRefused = !f.releaseRefused;
        figures.faults += f.releaseRefused ? 1 : 0;
        rig_.releaseEverRefused = rig_.releaseEverRefused || f.releaseRefused;
    } else {
        f = sim::MachineFaults{};
    }
}

// A register that will not take a value. The command and interrupt registers are left
// alone: a controller that cannot release its receive buffer or clear its interrupt
// keeps the board's level-triggered line up for ever, which no driver can answer.
void StepPlayer::StickRegister() {
    if (rig_.boards.empty()) {
        return;
    }
    Placed& p = rig_.boards[in_.ConsumeIntegralInRange<size_t>(0, rig_.boards.size() - 1)];
    std::lock_guard lock(rig_.machine->Lock());
    const int what = in_.ConsumeIntegralInRange<int>(0, 7);
    Trace("stick kind %d", what);
    if (what == 0) {
        for (int port = 1; port <= p.board->Ports(); ++port) {
            p.board->Controller(port).UnstickAll();
        }
        p.board->Bridge().UnstickIntcsr();
        return;
    }
    ++figures.faults;
    if (what == 1) {
        static constexpr uint32_t Values[] = {reg::INTCSR_BOARD_OFF, reg::INTCSR_BOARD_ON,
                                              reg::INTCSR_LINTI1_ENABLE};
        if (in_.ConsumeBool()) {
            const uint32_t value = Values[in_.ConsumeIntegralInRange<size_t>(0, 2)];
            Trace("stick INTCSR reading 0x%x", value);
            p.board->Bridge().StickIntcsr(value);
        } else {
            p.board->Bridge().StickIntcsr();
        }
        return;
    }
    if (p.board->Ports() == 0) {
        return;
    }
    static constexpr uint32_t Offsets[] = {reg::MOD,        reg::SR,       reg::IER,  reg::BTR0,
                                           reg::BTR1,       reg::OCR,      reg::RBSA, reg::CDR,
                                           reg::ACR0,       reg::ACR0 + 3, reg::AMR0, reg::AMR0 + 2,
                                           reg::FRAME_INFO, reg::FRAME_ID, reg::RMC};
    const uint32_t offset = Offsets[in_.ConsumeIntegralInRange<size_t>(0, std::size(Offsets) - 1)];
    Trace("stick controller register %u", offset);
    std::optional<uint8_t> readsAs;
    if (in_.ConsumeBool()) {
        readsAs = in_.ConsumeIntegral<uint8_t>();
    }
    p.board->Controller(in_.ConsumeIntegralInRange<int>(1, p.board->Ports())).StickRegister(offset, readsAs);
}

// A flood of frames at one controller, each taken by the routine as it comes (or left
// to overrun the controller when no routine serves it): enough to fill a ring, drop
// its oldest frames and carry its indices past the end.
void StepPlayer::Flood() {
    if (rig_.boards.empty()) {
        return;
    }
    Placed& p = rig_.boards[in_.ConsumeIntegralInRange<size_t>(0, rig_.boards.size() - 1)];
    if (p.board->Ports() == 0) {
        return;
    }
    const int port = in_.ConsumeIntegralInRange<int>(1, p.board->Ports());
    const uint32_t count = in_.ConsumeIntegralInRange<uint32_t>(MinFlood, MaxFlood);
    sim::CanFrame frame;
    frame.extended = in_.ConsumeBool();
    frame.id = in_.ConsumeIntegral<uint32_t>() & (frame.extended ? MaxExtId : MaxStdId);
    frame.dlc = in_.ConsumeIntegralInRange<uint8_t>(0, 8);
    Trace("flood port %d with %u frames", port, count);
    for (uint32_t n = 0; n < count; ++n) {
        frame.data[0] = static_cast<uint8_t>(n);
        {
            std::lock_guard lock(rig_.machine->Lock());
            p.board->Controller(port).InjectFrame(frame);
        }
        rig_.machine->PollInterrupts();
    }
    checker_.TakeLog();
}

// The bridge's local interrupt input pulses: the attached routine runs whether the
// board is open, closing or closed, and whatever its controllers hold.
void StepPlayer::PulseInterrupt() {
    if (rig_.boards.empty()) {
        return;
    }
    Placed& p = rig_.boards[in_.ConsumeIntegralInRange<size_t>(0, rig_.boards.size() - 1)];
    const uint32_t looks = in_.ConsumeIntegralInRange<uint32_t>(1, MaxPulseLooks);
    const bool thenClose = in_.ConsumeBool();
    Trace("pulse %u looks%s", looks, thenClose ? ", then a close" : "");
    ++figures.pulses;
    p.pulse->Fire(looks);
    if (thenClose) {
        // The pulse is taken at the close's first register access, after it has shut
        // the gate (when its release was refused, the bridge is still on): the routine
        // must leave without touching the board and without staying counted.
        const uint32_t board = in_.ConsumeIntegralInRange<uint32_t>(0, boardTable.boardCount);
        Call("CloseBoard", board, 0, [&](CallView& v) { v.result = CAN_CloseBoard(board); });
    }
    rig_.machine->PollInterrupts();
    checker_.TakeLog();
}

// The receive interrupt switched on or off on a port whose interrupt enable register
// will not take the value: the switch reports 12 or 13 and leaves rxIrqEnabled alone.
void StepPlayer::SwitchWithStuckIer() {
    if (boardTable.boardCount == 0) {
        return;
    }
    const auto b = in_.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(boardTable.boardCount - 1));
    const BoardEntry& e = boardTable.entries[b];
    if (e.portCount == 0) {
        return;
    }
    const auto port =
        in_.ConsumeIntegralInRange<uint8_t>(1, static_cast<uint8_t>(std::min<uint32_t>(e.portCount, 4)));
    sim::Sja1000* controller = checker_.ControllerOf(b, port);
    if (controller == nullptr) {
        return;
    }
    // Most often on a port in service, where the switch gets as far as the register.
    if (in_.ConsumeBool()) {
        BringUpPort(b, port);
    }
    const bool enable = in_.ConsumeBool();
    // Held at its value, or read as one that shows the switch still to be made (so
    // the switch tries, and its write is not confirmed).
    std::optional<uint8_t> readsAs;
    if (in_.ConsumeBool()) {
        const uint8_t value = in_.ConsumeIntegral<uint8_t>();
        readsAs =
            enable ? static_cast<uint8_t>(value & ~reg::IER_RIE) : static_cast<uint8_t>(value | reg::IER_RIE);
    }
    {
        std::lock_guard lock(rig_.machine->Lock());
        controller->StickRegister(reg::IER, readsAs);
    }
    ++figures.faults;
    const uint64_t code = Call(enable ? "EnableRxIrq" : "DisableRxIrq", b, port, [&](CallView& v) {
        v.result = enable ? CAN_EnableRxIrq(b, port) : CAN_DisableRxIrq(b, port);
    });
    Trace("switch rx irq %d on board %u port %u with IER stuck -> %llu", enable, b, port,
          static_cast<unsigned long long>(code));
    // The port is in range, so only the board's state, the initialisation or the stuck
    // register can refuse the switch.
    if (code != CAN_Success && code != CAN_BoardStateWrong && code != CAN_PortInitFailed &&
        code != (enable ? CAN_RxIrqOnFailed : CAN_RxIrqOffFailed)) {
        Fail("the receive interrupt switch returned %llu", static_cast<unsigned long long>(code));
    }
    {
        std::lock_guard lock(rig_.machine->Lock());
        controller->UnstickAll();
    }
    checker_.TakeLog();
}

// A close or removal while a routine call of the board is inside, as when the routine
// runs on another processor: the call is counted in isrBusy as the routine counts
// itself on entry. The close or removal waits up to its limit, then must give up with
// every window of the board still mapped and the board in service; once the call has
// left, everything goes on as before.
void StepPlayer::CloseWithRoutineInside() {
    if (boardTable.boardCount == 0) {
        return;
    }
    const auto b = in_.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(boardTable.boardCount - 1));
    BoardEntry& e = boardTable.entries[b];
    if (e.active == 0 || e.windowsLive == 0) {
        return;  // a routine call finds the gate shut and leaves at once
    }
    std::atomic_ref<uint32_t> busy(e.isrBusy);
    busy.fetch_add(1, std::memory_order_seq_cst);
    const bool close = in_.ConsumeBool();
    const uint32_t mapped = rig_.machine->LiveMappings();
    const uint8_t installed = e.irqInstalled;
    ++figures.busyCloses;
    const uint64_t code = close ? Call("CloseBoard", b, 0, [&](CallView& v) { v.result = CAN_CloseBoard(b); })
                                : Call("RemoveIrq", b, 0, [&](CallView& v) { v.result = CAN_RemoveIrq(b); });
    Trace("%s board %u with a routine call inside -> %llu", close ? "close" : "remove", b,
          static_cast<unsigned long long>(code));
    if (close) {
        // Its windows could still be in use: not one may go, and the board stays open.
        if (code != CAN_WindowMapFailed || rig_.machine->LiveMappings() != mapped || e.active != 1 ||
            e.windowsLive != 1) {
            Fail(
                "a close with a routine call inside returned %llu, left %u of %u mappings, active %u, gate "
                "%u",
                static_cast<unsigned long long>(code), rig_.machine->LiveMappings(), mapped, e.active,
                e.windowsLive);
        }
    } else {
        if (installed == 1 && code == CAN_Success) {
            Fail("a removal with a routine call inside confirmed the bridge off");
        }
        if (rig_.machine->LiveMappings() != mapped) {
            Fail("a removal unmapped a window");
        }
    }
    busy.fetch_sub(1, std::memory_order_release);
    checker_.TakeLog();
}

}  // namespace vornfuzz
