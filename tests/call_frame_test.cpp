// The call frame every export passes: which checks, in which order, with which codes,
// and that a failed check leaves the table and the board as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/board_regs.h"
#include "tests/access_trace.h"
#include "tests/case_name.h"
#include "tests/export_rows.h"
#include "tests/fixture.h"
#include "tests/guard_page.h"

namespace vorntest {
namespace {

// gtest prints cases through PrintTo found by argument-dependent lookup.
using vorntest::PrintTo;  // NOLINT(misc-unused-using-decls)

namespace reg = vorncan::reg;
using sim::Process;

// Three boards: 0 with one port and 1 with four ports, both active; 2 with two ports,
// recorded but not active.
class CallFrameTest : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        sim::BoardLayout onePort;
        onePort.subSystemId = 0xC100;
        sim::BoardLayout fourPorts;
        fourPorts.deviceId = 0x9030;
        fourPorts.subSystemId = 0xC400;
        boards_[0] = AddBoard(0, 1, 0, onePort);
        boards_[1] = AddBoard(0, 2, 0, fourPorts);
        boards_[2] = AddBoard(0, 3, 0);
        ASSERT_EQ(StartLibrary(), Process::State::Suspended);
        ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
        ASSERT_EQ(CAN_ActiveBoard(1), CAN_Success);
        for (int b = 0; b < 3; ++b) {
            trace_.Name(b, *boards_[b]);
        }
        machine().SetAccessLog(true);
        machine().ClearAccessLog();
    }

    // The whole table, to show that a refused call changed none of it.
    std::vector<unsigned char> TableBytes() const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&vorncan::boardTable);
        return {bytes, bytes + sizeof vorncan::boardTable};
    }

    sim::Board& board(int n) { return *boards_[n]; }

    // Makes the call and returns what its row's conditions say of it: empty when they
    // all hold, else the one that broke. The access log is left for the test to read.
    template <typename Call>
    std::string Conditions(const ExportRow& row, uint32_t boardArg, uint32_t portArg, Call&& call) {
        CallView v = StartView(row, CaptureTable(), boardArg, portArg);
        v.mappingsBefore = machine().LiveMappings();
        v.attachmentsBefore = machine().LiveAttachments();
        const auto out = call();
        v.result = out.result;
        v.outputWritten = out.wroteOutputs;
        v.output[0] = out.output;
        const std::vector<sim::Access> log = machine().AccessLog();
        v.accesses = log.size();
        v.bufferReleased = std::any_of(log.begin(), log.end(), [](const sim::Access& a) {
            return a.write && a.width == 1 && a.offset == reg::CMR && (a.value & reg::CMR_RRB) != 0;
        });
        v.mappingsAfter = machine().LiveMappings();
        v.attachmentsAfter = machine().LiveAttachments();
        if (v.entry != nullptr) {
            v.after = CaptureBoard(entry(v.board));
        }
        lastRefusal_ = v.refusal;
        const char* broken = BrokenCondition(row, v);
        return broken == nullptr ? std::string() : std::string(broken);
    }
    uint16_t lastRefusal_ = 0;  // the call frame's code for the last call, as its row computes it

    std::shared_ptr<sim::Board> boards_[3];
    AccessTrace trace_;
};

// ---- Exports that name a board and a port -------------------------------------------------

struct Outcome {
    uint32_t result;
    bool wroteOutputs;    // an output variable was written
    uint32_t output = 0;  // the byte handed back, for an export that hands one back
};

using vorntest::Reply;
using vorntest::RowOf;

// An export that names a port, called with fixed arguments; what it checks and may
// return is its row of the export table.
struct PortExport {
    PortExport(const char* exportName, Outcome (*fn)(uint32_t board, uint32_t port))
        : name(exportName), row(&RowOf(exportName)), call(fn) {}
    const char* name;
    const vorntest::ExportRow* row;
    Outcome (*call)(uint32_t board, uint32_t port);
};

constexpr uint8_t ByteSentinel = 0xA5;

Outcome Code(uint16_t code) {
    return {code, false};
}

const PortExport PortExports[] = {
    {"Reset", [](uint32_t b, uint32_t p) { return Code(CAN_Reset(b, p)); }},
    {"Init", [](uint32_t b, uint32_t p) { return Code(CAN_Init(b, p)); }},
    {"ConfigWithoutStruct",
     [](uint32_t b, uint32_t p) { return Code(CAN_ConfigWithoutStruct(b, p, 0, 0xFFFFFFFF, 4, 0, 0)); }},
    {"Config",
     [](uint32_t b, uint32_t p) {
         const CanPortConfig config{0, 0xFFFFFFFF, 4, 0, 0, 0};
         return Code(CAN_Config(b, p, &config));
     }},
    {"Status",
     [](uint32_t b, uint32_t p) {
         uint8_t status = ByteSentinel;
         const uint16_t code = CAN_Status(b, p, &status);
         return Outcome{code, status != ByteSentinel, status};
     }},
    {"InputByte",
     [](uint32_t b, uint32_t p) {
         return Outcome{CAN_InputByte(b, p, reg::OCR), false};
     }},
    {"OutputByte",
     [](uint32_t b, uint32_t p) {
         CAN_OutputByte(b, p, reg::OCR, reg::OCR_NORMAL_PUSH_PULL);
         return Outcome{0, false};
     }},
    {"ClearDataOverrun", [](uint32_t b, uint32_t p) { return Code(CAN_ClearDataOverrun(b, p)); }},
    {"EnableRxIrq", [](uint32_t b, uint32_t p) { return Code(CAN_EnableRxIrq(b, p)); }},
    {"DisableRxIrq", [](uint32_t b, uint32_t p) { return Code(CAN_DisableRxIrq(b, p)); }},
    {"RxIrqStatus",
     [](uint32_t b, uint32_t p) {
         uint8_t enabled = ByteSentinel;
         const uint16_t code = CAN_RxIrqStatus(b, p, &enabled);
         return Outcome{code, enabled != ByteSentinel, enabled};
     }},
    {"SendWithoutStruct",
     [](uint32_t b, uint32_t p) {
         const uint8_t data[8] = {1, 2};
         return Code(CAN_SendWithoutStruct(b, p, 0, 0x123, 0, 2, data));
     }},
    {"SendMsg",
     [](uint32_t b, uint32_t p) {
         CanPacket packet{};
         packet.id = 0x123;
         packet.length = 2;
         return Code(CAN_SendMsg(b, p, &packet));
     }},
    {"ReceiveWithoutStruct",
     [](uint32_t b, uint32_t p) {
         uint8_t extended = ByteSentinel;
         uint32_t id = 0xDEADBEEF;
         uint8_t rtr = ByteSentinel;
         uint8_t length = ByteSentinel;
         uint8_t data[8];
         std::memset(data, ByteSentinel, sizeof data);
         uint32_t high = 0xDEADBEEF;
         uint32_t low = 0xDEADBEEF;
         const uint16_t code =
             CAN_ReceiveWithoutStruct(b, p, &extended, &id, &rtr, &length, data, &high, &low);
         const bool wrote = extended != ByteSentinel || id != 0xDEADBEEF || rtr != ByteSentinel ||
                            length != ByteSentinel || high != 0xDEADBEEF || low != 0xDEADBEEF ||
                            std::any_of(data, data + 8, [](uint8_t byte) { return byte != ByteSentinel; });
         return Outcome{code, wrote};
     }},
    {"ReceiveMsg",
     [](uint32_t b, uint32_t p) {
         CanPacket packet;
         std::memset(&packet, ByteSentinel, sizeof packet);
         CanPacket before = packet;
         const uint16_t code = CAN_ReceiveMsg(b, p, &packet);
         return Outcome{code, std::memcmp(&packet, &before, sizeof packet) != 0};
     }},
    {"RxMsgCount",
     [](uint32_t b, uint32_t p) {
         return Outcome{CAN_RxMsgCount(b, p), false};
     }},
    {"ClearSoftBuffer", [](uint32_t b, uint32_t p) { return Code(CAN_ClearSoftBuffer(b, p)); }},
};

struct FrameCase {
    const char* name;
    uint32_t board;
    uint32_t port;
    uint16_t refusal;  // the check code, or CAN_Success when every check passes
    int boardNo;       // when passing: the board and port the call must reach
    uint8_t portNo;
};

const FrameCase FrameCases[] = {
    {"BoardIsBoardCount", 3, 1, CAN_BoardOutOfRange, 0, 0},
    {"Board255", 255, 1, CAN_BoardOutOfRange, 0, 0},
    {"Board0x103IsBoard3", 0x103, 1, CAN_BoardOutOfRange, 0, 0},
    {"InactiveBoardBeforePort0", 2, 0, CAN_BoardStateWrong, 0, 0},
    {"InactiveBoardBeforePort9", 2, 9, CAN_BoardStateWrong, 0, 0},
    {"InactiveBoardGoodPort", 2, 1, CAN_BoardStateWrong, 0, 0},
    {"Port0", 1, 0, CAN_PortOutOfRange, 0, 0},
    {"PortCountPlusOne", 1, 5, CAN_PortOutOfRange, 0, 0},
    {"OnePortBoardPort2", 0, 2, CAN_PortOutOfRange, 0, 0},
    {"Port0x100IsPort0", 1, 0x100, CAN_PortOutOfRange, 0, 0},
    {"Port0x1FFIsPort255", 1, 0x1FF, CAN_PortOutOfRange, 0, 0},
    {"PortCountPasses", 1, 4, CAN_Success, 1, 4},
    {"OnlyPortPasses", 0, 1, CAN_Success, 0, 1},
    {"Board256IsBoard0", 256, 1, CAN_Success, 0, 1},
    {"Board257IsBoard1", 257, 3, CAN_Success, 1, 3},
    {"Port257IsPort1", 1, 257, CAN_Success, 1, 1},
};

class PortFrameTest : public CallFrameTest,
                      public ::testing::WithParamInterface<std::tuple<PortExport, FrameCase>> {};

TEST_P(PortFrameTest, ChecksInOrderAndTouchesNothingWhenRefused) {
    const PortExport& ex = std::get<0>(GetParam());
    const FrameCase& c = std::get<1>(GetParam());
    const std::vector<unsigned char> before = TableBytes();
    Outcome out{};
    EXPECT_EQ(Conditions(*ex.row, c.board, c.port, [&] { return out = ex.call(c.board, c.port); }), "");
    EXPECT_EQ(lastRefusal_, c.refusal) << "the row's call frame";
    const std::vector<sim::Access> log = machine().AccessLog();

    if (c.refusal != CAN_Success) {
        EXPECT_EQ(out.result, ex.row->reply == Reply::Code ? c.refusal : 0U);
        EXPECT_TRUE(ex.row->reply == Reply::Silent || ex.row->Allows(c.refusal)) << "its row lists the code";
        EXPECT_FALSE(out.wroteOutputs);
        EXPECT_EQ(trace_.Lines(log), std::vector<std::string>{}) << "a refused call reaches no register";
        EXPECT_TRUE(TableBytes() == before) << "a refused call changes nothing in the table";
        return;
    }

    if (ex.row->reply == Reply::Code) {
        EXPECT_TRUE(ex.row->Allows(out.result)) << out.result << " is not in its row";
        EXPECT_EQ(ex.row->frame, vorntest::Frame::Port);
        EXPECT_NE(out.result, CAN_BoardOutOfRange);
        EXPECT_NE(out.result, CAN_BoardStateWrong);
        EXPECT_NE(out.result, CAN_PortOutOfRange);
        EXPECT_NE(out.result, CAN_PortInitFailed);
    }
    // Every access lands on the addressed port: its controller registers, or its bit of
    // the port reset register in window 1.
    ASSERT_FALSE(log.empty()) << "the call never reached the board";
    sim::Board& target = board(c.boardNo);
    for (const sim::Access& a : log) {
        const bool controller =
            a.device == &target.PortDevice(c.portNo) && a.offset < reg::ControllerRegisters;
        const bool portReset = a.device == &target.PortDevice(1) && a.offset == reg::PORTRST && a.write &&
                               a.value == (1U << (c.portNo - 1));
        EXPECT_TRUE(controller || portReset) << trace_.Line(a);
    }
    for (int b = 0; b < 3; ++b) {
        for (uint8_t p = 1; p <= 4; ++p) {
            const bool ready = b == c.boardNo && p == c.portNo && ex.row->initialises;
            EXPECT_EQ(entry(static_cast<uint8_t>(b)).portReady[p], ready ? 1 : 0)
                << "board " << b << " port " << +p;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CallFrame, PortFrameTest,
                         ::testing::Combine(::testing::ValuesIn(PortExports),
                                            ::testing::ValuesIn(FrameCases)),
                         [](const ::testing::TestParamInfo<std::tuple<PortExport, FrameCase>>& param) {
                             return std::string(std::get<0>(param.param).name) + "_" +
                                    std::get<1>(param.param).name;
                         });

// ---- Exports that name a board only -------------------------------------------------------

enum class Effect { None, Activates, Closes, Installs };

struct BoardCase {
    const char* name;
    Outcome (*call)(uint32_t board);
    uint32_t board;
    uint32_t result;
    Effect effect;
    int effectBoard;
};

Outcome Active(uint32_t b) {
    return Code(CAN_ActiveBoard(b));
}
Outcome IsActive(uint32_t b) {
    return Code(CAN_BoardIsActive(b));
}
Outcome Close(uint32_t b) {
    return Code(CAN_CloseBoard(b));
}
Outcome Install(uint32_t b) {
    return Code(CAN_InstallIrq(b));
}
Outcome Remove(uint32_t b) {
    return Code(CAN_RemoveIrq(b));
}
Outcome IrqStatus(uint32_t b) {
    uint8_t installed = ByteSentinel;
    const uint16_t code = CAN_IrqStatus(b, &installed);
    return Outcome{code, installed != ByteSentinel, installed};
}

const BoardCase BoardCases[] = {
    {"ActiveBoard_BoardCount", Active, 3, CAN_BoardOutOfRange, Effect::None, 0},
    {"ActiveBoard_Board0x103", Active, 0x103, CAN_BoardOutOfRange, Effect::None, 0},
    {"ActiveBoard_AlreadyActive", Active, 1, CAN_BoardStateWrong, Effect::None, 0},
    {"ActiveBoard_Board257AlreadyActive", Active, 257, CAN_BoardStateWrong, Effect::None, 0},
    {"ActiveBoard_Recorded", Active, 2, CAN_Success, Effect::Activates, 2},
    {"ActiveBoard_Board258IsRecorded", Active, 258, CAN_Success, Effect::Activates, 2},
    {"BoardIsActive_BoardCount", IsActive, 3, 3, Effect::None, 0},
    {"BoardIsActive_Board255", IsActive, 255, 3, Effect::None, 0},
    {"BoardIsActive_Recorded", IsActive, 2, 0, Effect::None, 0},
    {"BoardIsActive_Active", IsActive, 1, 1, Effect::None, 0},
    {"BoardIsActive_Board256IsActive", IsActive, 256, 1, Effect::None, 0},
    {"CloseBoard_BoardCount", Close, 3, CAN_BoardOutOfRange, Effect::None, 0},
    {"CloseBoard_NotActive", Close, 2, CAN_Success, Effect::None, 0},
    {"CloseBoard_Active", Close, 1, CAN_Success, Effect::Closes, 1},
    {"CloseBoard_Board257", Close, 257, CAN_Success, Effect::Closes, 1},
    {"InstallIrq_BoardCount", Install, 3, CAN_BoardOutOfRange, Effect::None, 0},
    {"InstallIrq_NotActive", Install, 2, CAN_BoardStateWrong, Effect::None, 0},
    {"InstallIrq_Board257", Install, 257, CAN_Success, Effect::Installs, 1},
    {"RemoveIrq_BoardCount", Remove, 3, CAN_BoardOutOfRange, Effect::None, 0},
    {"RemoveIrq_NotActive", Remove, 2, CAN_BoardStateWrong, Effect::None, 0},
    {"IrqStatus_BoardCount", IrqStatus, 3, CAN_BoardOutOfRange, Effect::None, 0},
    {"IrqStatus_NotActive", IrqStatus, 2, CAN_BoardStateWrong, Effect::None, 0},
};

class BoardFrameTest : public CallFrameTest, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(BoardFrameTest, ChecksTheBoardAndActsOnlyWhenItPasses) {
    const BoardCase& c = GetParam();
    const std::vector<unsigned char> before = TableBytes();
    const uint32_t mappings = machine().LiveMappings();
    const std::string_view name(c.name);
    Outcome out{};
    EXPECT_EQ(
        Conditions(RowOf(name.substr(0, name.find('_'))), c.board, 0, [&] { return out = c.call(c.board); }),
        "");

    EXPECT_EQ(out.result, c.result);
    EXPECT_FALSE(out.wroteOutputs);
    switch (c.effect) {
        case Effect::None:
            EXPECT_EQ(trace_.Lines(machine().AccessLog()), std::vector<std::string>{});
            EXPECT_TRUE(TableBytes() == before) << "the table changed";
            EXPECT_EQ(machine().LiveMappings(), mappings);
            EXPECT_EQ(machine().LiveAttachments(), 0U);
            break;
        case Effect::Activates:
            EXPECT_EQ(entry(static_cast<uint8_t>(c.effectBoard)).active, 1);
            EXPECT_EQ(entry(static_cast<uint8_t>(c.effectBoard)).boardNo, c.effectBoard);
            break;
        case Effect::Closes:
            EXPECT_EQ(entry(static_cast<uint8_t>(c.effectBoard)).active, 0);
            EXPECT_EQ(entry(static_cast<uint8_t>(c.effectBoard)).boardNo, vorncan::NoBoard);
            break;
        case Effect::Installs:
            EXPECT_EQ(entry(static_cast<uint8_t>(c.effectBoard)).irqInstalled, 1);
            EXPECT_EQ(machine().LiveAttachments(), 1U);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(CallFrame, BoardFrameTest, ::testing::ValuesIn(BoardCases), CaseName{});

// ---- Automatic initialisation that fails ----------------------------------------------------

std::vector<PortExport> InitialisingExports() {
    std::vector<PortExport> list;
    std::copy_if(std::begin(PortExports), std::end(PortExports), std::back_inserter(list),
                 [](const PortExport& ex) { return ex.row->initialises; });
    return list;
}

class AutoInitFailureTest : public CallFrameTest, public ::testing::WithParamInterface<PortExport> {};

// Board 1, port 2: its controller will not take PeliCAN mode, so CAN_Init gives up.
TEST_P(AutoInitFailureTest, StopsWithCode7AndDoesNothingMore) {
    const PortExport& ex = GetParam();
    board(1).Controller(2).StickRegister(reg::CDR);
    machine().ResetStats();
    const sim::Device* port2 = &board(1).PortDevice(2);

    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        Outcome out{};
        EXPECT_EQ(Conditions(*ex.row, 1, 2, [&] { return out = ex.call(1, 2); }), "");
        EXPECT_EQ(out.result, ex.row->reply == Reply::Code ? uint32_t{CAN_PortInitFailed} : 0U);
        EXPECT_TRUE(ex.row->reply == Reply::Silent || ex.row->Allows(CAN_PortInitFailed));
        EXPECT_FALSE(out.wroteOutputs);
        EXPECT_EQ(entry(1).portReady[2], 0) << "the next call tries again";
        // The initialisation's writes and nothing of the operation itself.
        EXPECT_EQ(machine().Stats(port2).writes[reg::CDR], 5000U * static_cast<uint64_t>(attempt));
        EXPECT_EQ(machine().Stats(port2).TotalWrites(), 5000U * static_cast<uint64_t>(attempt));
        EXPECT_EQ(machine().Stats(&board(1).PortDevice(1)).TotalWrites(), static_cast<uint64_t>(attempt))
            << "the port reset, once per attempt";
    }
    const std::vector<sim::Access> log = machine().AccessLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(trace_.Line(log.back()), AccessTrace::R8("b1.p2", reg::CDR))
        << "the last read-back ends the call";
}

INSTANTIATE_TEST_SUITE_P(CallFrame, AutoInitFailureTest, ::testing::ValuesIn(InitialisingExports()),
                         CaseName{});

// ---- A packet the caller hands in --------------------------------------------------------

// A refused receive neither writes nor reads the caller's packet: a null or unreadable
// one gets the code back like any other, whichever check refuses the call.
TEST_F(CallFrameTest, RefusedReceiveMsgLeavesEvenAnUnreadablePacketAlone) {
    board(1).Controller(2).StickRegister(reg::CDR);  // board 1 port 2: its initialisation fails
    const GuardedBytes unreadable(nullptr, 0);
    struct Refusal {
        uint32_t board;
        uint32_t port;
        uint16_t code;
    };
    const Refusal refusals[] = {
        {3, 1, CAN_BoardOutOfRange}, {2, 1, CAN_BoardStateWrong}, {1, 0, CAN_PortOutOfRange},
        {1, 2, CAN_PortInitFailed},  {0, 1, CAN_RxEmpty},
    };
    for (CanPacket* packet :
         {static_cast<CanPacket*>(nullptr), reinterpret_cast<CanPacket*>(unreadable.Get())}) {
        for (const Refusal& r : refusals) {
            EXPECT_EQ(CAN_ReceiveMsg(r.board, r.port, packet), r.code)
                << "board " << r.board << " port " << r.port << (packet == nullptr ? ", null packet" : "");
        }
    }
}

// ---- Handshakes on two threads ---------------------------------------------------------------

// Each handshake counts its own attempts: one that keeps failing on port 2 makes exactly
// 5000 writes however many handshakes port 3 starts and finishes meanwhile, and those
// all succeed.
TEST_F(CallFrameTest, ConcurrentHandshakesKeepTheirOwnBound) {
    board(1).Controller(2).StickRegister(reg::CDR);
    machine().SetAccessLog(false);
    machine().ResetStats();

    std::atomic<bool> done{false};
    std::atomic<uint32_t> succeeded{0};
    std::atomic<uint32_t> failed{0};
    std::thread other([&] {
        while (!done.load()) {
            (CAN_Init(1, 3) == CAN_Success ? succeeded : failed).fetch_add(1);
        }
    });
    while (succeeded.load() + failed.load() == 0) {
        std::this_thread::yield();
    }
    // The machine lock is not fair, so one run may shut the other thread out, and on a
    // loaded machine the other thread may wait long for a core: run until port 3 has
    // finished initialisations during one, each run bounded the same. On two host cores
    // shared with busy processes that took 33 s once; a run that gets there in none of
    // 300 s has hung.
    const sim::DeviceStats& port2 = machine().Stats(&board(1).PortDevice(2));
    uint32_t overlapped = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    for (int run = 0; overlapped == 0 && std::chrono::steady_clock::now() < giveUp; ++run) {
        const uint64_t writesBefore = port2.writes[reg::CDR];
        const uint32_t before = succeeded.load();
        EXPECT_EQ(CAN_Init(1, 2), CAN_PortInitFailed);
        overlapped = succeeded.load() - before;
        EXPECT_EQ(port2.writes[reg::CDR] - writesBefore, 5000U) << "run " << run;
    }
    done.store(true);
    other.join();

    EXPECT_EQ(failed.load(), 0U);
    EXPECT_GT(overlapped, 0U) << "port 3's initialisations never ran during port 2's handshake";
    EXPECT_EQ(entry(1).portReady[3], 1);
    EXPECT_EQ(entry(1).portReady[2], 0);
}

}  // namespace
}  // namespace vorntest
