// Soak: several four-port boards, every port receiving back-to-back frames at 1 Mbit/s
// through the interrupt thread, client threads popping, counting and sending. Bounded
// by a frame count or a wall-clock limit, whichever comes first; nothing is asserted
// about speed.
//
// Virtual time moves only with Machine::Advance here (register accesses cost nothing),
// driven by a pacing thread that steps less than one frame time at once and waits for
// every controller's receive FIFO to be empty before the next step. The controllers so
// never overrun: whatever is lost is lost in the library.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/board_table.h"
#include "driver/rx_ring.h"
#include "sim/bus/can_bus.h"
#include "sim/bus/can_peers.h"
#include "tests/fixture.h"
#include "tests/waiting.h"

namespace vorntest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int Boards = 3;
constexpr int PortsPerBoard = 4;
constexpr uint16_t FourPorts = 0xC400;
constexpr uint8_t FirstLine = 10;  // a line of its own per board
constexpr uint32_t Baud1M = 8;
constexpr uint32_t AcceptAll = 0xFFFFFFFF;
constexpr sim::Nanos BitPeriod1M = 1000;
constexpr sim::Nanos PaceStep = 40'000;  // under the shortest frame here (8 data bytes: over 100 bits)
constexpr size_t PeerQueue = 8;          // frames kept waiting at each peer: always one more to send
constexpr uint64_t FrameTarget = Sanitized ? 60'000 : 400'000;  // frames in all, or...
constexpr auto WallLimit = std::chrono::seconds(9);             // ...this long, whichever comes first
// The least a run must do to pass, however loaded the host: every port's ring goes
// round several times (once under a sanitizer). On a loaded host the run goes on past
// the wall limit until it gets there; HangLimit only catches a run that is stuck.
// Unloaded, the floor is reached in about a second (a few under a sanitizer).
constexpr uint64_t FrameFloor = Sanitized ? 15'000 : 50'000;
constexpr auto HangLimit = std::chrono::seconds(300);
// A stopped client's ports must see more frames than a ring holds; on a slow machine
// the run goes on past the wall limit for that. Each frame takes several hand-overs
// between threads, and on two host cores shared with busy processes a few hundred
// frames a second is what the run gets (filling took 45 s there). A run that has not
// drained or filled within these has hung.
constexpr auto DrainLimit = std::chrono::seconds(120);
constexpr auto FillLimit = std::chrono::seconds(300);
constexpr uint32_t SendEvery = 1000;  // a client sends one frame per this many frames taken
constexpr uint32_t SendId = 0x001;    // wins arbitration over the peers' frames
constexpr uint32_t PeerIdBase = 0x100;
constexpr uint32_t RingCapacity = vorncan::RingSize - 1;
uint32_t SequenceOf(const CanPacket& packet) {
    return static_cast<uint32_t>(packet.data[0]) | (static_cast<uint32_t>(packet.data[1]) << 8) |
           (static_cast<uint32_t>(packet.data[2]) << 16) | (static_cast<uint32_t>(packet.data[3]) << 24);
}

class SoakTest : public MachineTest {
  protected:
    sim::MachineOptions MachineConfig() override {
        sim::MachineOptions options;
        options.delivery = sim::InterruptDelivery::Thread;
        options.readCost = 0;
        options.writeCost = 0;
        return options;
    }

    void SetUp() override {
        MachineTest::SetUp();
        for (int b = 0; b < Boards; ++b) {
            sim::BoardLayout layout;
            layout.subSystemId = FourPorts;
            layout.interruptLine = static_cast<uint8_t>(FirstLine + b);
            boards_.push_back(AddBoard(0, static_cast<uint32_t>(2 + b), 0, layout));
            for (int p = 1; p <= PortsPerBoard; ++p) {
                auto port = std::make_unique<Port>();
                port->bus = std::make_unique<sim::CanBus>(machine(), "soak");
                boards_.back()->ConnectPort(p, port->bus.get());
                port->peer = std::make_unique<sim::ScriptedPeer>(*port->bus, BitPeriod1M);
                ports_[b][p - 1] = std::move(port);
            }
        }
        ASSERT_EQ(StartLibrary(), sim::Process::State::Suspended);
        ASSERT_EQ(CAN_TotalBoard(), Boards);
        for (uint32_t b = 0; b < Boards; ++b) {
            ASSERT_EQ(CAN_ActiveBoard(b), CAN_Success);
            for (uint32_t p = 1; p <= PortsPerBoard; ++p) {
                ASSERT_EQ(CAN_ConfigWithoutStruct(b, p, 0, AcceptAll, Baud1M, 0, 0), CAN_Success);
            }
            ASSERT_EQ(CAN_InstallIrq(b), CAN_Success);
            for (uint32_t p = 1; p <= PortsPerBoard; ++p) {
                ASSERT_EQ(CAN_EnableRxIrq(b, p), CAN_Success);
            }
        }
    }

    void TearDown() override {
        StopThreads();
        machine().StopInterruptThread();
        for (int b = 0; b < Boards; ++b) {
            for (int p = 1; p <= PortsPerBoard; ++p) {
                ports_[b][p - 1]->peer.reset();
                boards_[b]->ConnectPort(p, nullptr);
                ports_[b][p - 1]->bus.reset();
            }
        }
        MachineTest::TearDown();
    }

    struct Port {
        std::unique_ptr<sim::CanBus> bus;
        std::unique_ptr<sim::ScriptedPeer> peer;
        uint32_t queued = 0;  // frames handed to the peer (pacing thread only)
        std::atomic<uint64_t> taken{0};
        std::atomic<uint32_t> nextSequence{0};
        std::atomic<uint64_t> outOfOrder{0};
    };

    Port& port(int b, int p) { return *ports_[b][p - 1]; }

    // The interrupt thread counts its calls under the machine lock.
    uint64_t InterruptCalls() {
        std::lock_guard lock(machine().Lock());
        return machine().InterruptCalls();
    }

    // ---- Pacing thread -------------------------------------------------------------

    bool FifosEmpty() {
        std::lock_guard lock(machine().Lock());
        for (auto& board : boards_) {
            for (int p = 1; p <= PortsPerBoard; ++p) {
                if (board->Controller(p).FifoBytes() != 0) {
                    return false;
                }
            }
        }
        return true;
    }

    void TopUpPeers() {
        const sim::Nanos now = machine().Now();
        for (int b = 0; b < Boards; ++b) {
            for (int p = 1; p <= PortsPerBoard; ++p) {
                Port& port = this->port(b, p);
                while (port.queued - port.peer->Sent() < PeerQueue) {
                    sim::CanFrame frame;
                    frame.id = PeerIdBase + static_cast<uint32_t>(b * PortsPerBoard + p);
                    frame.dlc = 8;
                    for (uint32_t i = 0; i < 4; ++i) {
                        frame.data[i] = static_cast<uint8_t>(port.queued >> (8 * i));
                    }
                    frame.data[4] = static_cast<uint8_t>(b);
                    frame.data[5] = static_cast<uint8_t>(p);
                    port.peer->Send(now, frame);
                    ++port.queued;
                }
            }
        }
    }

    void Pace() {
        Backoff backoff;
        while (!stopPacing_) {
            // Time waits for the clients that take frames, too: a client thread the host
            // leaves waiting for its core is not a client that falls behind the bus.
            if (!FifosEmpty() || !RingsHaveRoom()) {
                backoff.Wait();
                continue;
            }
            backoff.Reset();
            if (feeding_) {
                TopUpPeers();
            }
            machine().Advance(PaceStep);
        }
    }

    // ---- Client threads --------------------------------------------------------------

    void Client(int b) {
        const auto board = static_cast<uint32_t>(b);
        uint64_t sinceSend = 0;
        Backoff backoff;
        while (!stopClients_) {
            if (paused_[b]) {
                std::this_thread::sleep_for(Backoff::Rest);
                continue;
            }
            bool any = false;
            for (int p = 1; p <= PortsPerBoard; ++p) {
                CanPacket packet{};
                const uint16_t code = CAN_ReceiveMsg(board, static_cast<uint32_t>(p), &packet);
                if (code == CAN_RxEmpty) {
                    continue;
                }
                if (code != CAN_Success) {
                    ++unexpected_;
                    continue;
                }
                any = true;
                Port& port = this->port(b, p);
                const uint32_t sequence = SequenceOf(packet);
                if (sequence != port.nextSequence.load() || packet.data[4] != b || packet.data[5] != p) {
                    ++port.outOfOrder;
                }
                port.nextSequence = sequence + 1;
                ++port.taken;
                ++taken_;
                if (++sinceSend == SendEvery) {
                    sinceSend = 0;
                    Send(board);
                }
            }
            if (any) {
                backoff.Reset();
            } else {
                backoff.Wait();
            }
        }
    }

    void Send(uint32_t board) {
        CanPacket out{};
        out.id = SendId;
        out.length = 2;
        out.data[0] = static_cast<uint8_t>(board);
        const uint16_t code = CAN_SendMsg(board, 1, &out);
        if (code == CAN_Success) {
            ++sendsDone_;
        } else if (code == CAN_TxNotComplete) {
            ++sendsPending_;  // still requested: it may go out later
        } else {
            ++unexpected_;
        }
    }

    // ---- The run ---------------------------------------------------------------------

    void Run() {
        feeding_ = true;
        withClients_ = true;
        pacer_ = std::thread([this] { Pace(); });
        for (int b = 0; b < Boards; ++b) {
            clients_.emplace_back([this, b] { Client(b); });
        }
        const auto start = Clock::now();
        const auto running = [&] {
            const auto elapsed = Clock::now() - start;
            const uint64_t frames = Taken() + Dropped();
            return (frames < FrameTarget && elapsed < WallLimit) ||
                   (frames < FrameFloor && elapsed < HangLimit) ||
                   (StoppedPortsShort() && elapsed < FillLimit);
        };
        while (running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Stop feeding, let every queued frame go out and reach a ring, then let the
        // clients that still take frames empty theirs.
        feeding_ = false;
        const auto drainStart = Clock::now();
        while (!Drained() && Clock::now() - drainStart < DrainLimit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        StopThreads();
        ASSERT_TRUE(Drained()) << "the run did not drain within the limit";
        ASSERT_GE(Taken() + Dropped(), FrameFloor) << "frames soaked before the hang limit, below the floor";
    }

    // Whether a stopped client's port has yet to see twice what its ring holds.
    bool StoppedPortsShort() {
        for (int b = 0; b < Boards; ++b) {
            for (int p = 1; p <= PortsPerBoard && paused_[b]; ++p) {
                if (port(b, p).peer->Sent() < 2 * RingCapacity) {
                    return true;
                }
            }
        }
        return false;
    }

    // Whether every ring that a running client empties is at most half full (always,
    // in a run without clients).
    bool RingsHaveRoom() {
        if (!withClients_) {
            return true;
        }
        for (int b = 0; b < Boards; ++b) {
            for (int p = 1; p <= PortsPerBoard && !paused_[b]; ++p) {
                if (vorncan::RingCount(entry(static_cast<uint8_t>(b)), static_cast<uint32_t>(p)) >
                    RingCapacity / 2) {
                    return false;
                }
            }
        }
        return true;
    }

    bool Drained() {
        for (int b = 0; b < Boards; ++b) {
            for (int p = 1; p <= PortsPerBoard; ++p) {
                if (port(b, p).peer->Waiting() != 0) {
                    return false;
                }
                if (!paused_[b] &&
                    vorncan::RingCount(entry(static_cast<uint8_t>(b)), static_cast<uint32_t>(p)) != 0) {
                    return false;
                }
            }
        }
        return FifosEmpty();
    }

    void StopThreads() {
        stopClients_ = true;
        for (std::thread& client : clients_) {
            client.join();
        }
        clients_.clear();
        stopPacing_ = true;
        if (pacer_.joinable()) {
            pacer_.join();
        }
    }

    uint64_t Taken() const { return taken_.load(); }
    uint64_t Dropped() {
        uint64_t dropped = 0;
        for (uint8_t b = 0; b < Boards; ++b) {
            for (uint32_t p = 1; p <= PortsPerBoard; ++p) {
                dropped += vorncan::LoadShared(entry(b).ringDropped[p]);
            }
        }
        return dropped;
    }

    // Every frame a peer got acknowledged reached the controller; the controllers never
    // overran. So each is taken, still in the ring, or counted out of it.
    void CheckAccounting(int b, int p) {
        Port& port = this->port(b, p);
        vorncan::BoardEntry& e = entry(static_cast<uint8_t>(b));
        const uint64_t sent = port.peer->Sent();
        const uint64_t dropped = vorncan::LoadShared(e.ringDropped[p]);
        const uint64_t cleared = vorncan::LoadShared(e.ringCleared[p]);
        const uint64_t inRing = vorncan::RingCount(e, static_cast<uint32_t>(p));
        EXPECT_EQ(boards_[b]->Controller(p).FramesOverrun(), 0U) << "board " << b << " port " << p;
        EXPECT_EQ(port.taken + dropped + cleared + inRing, sent) << "board " << b << " port " << p;
        EXPECT_EQ(cleared, 0U) << "board " << b << " port " << p;
        framesSoaked_ += sent;
        framesLost_ += dropped;
    }

    void CheckSends() {
        uint64_t received = 0;
        for (int b = 0; b < Boards; ++b) {
            received += port(b, 1).peer->FramesReceived();
        }
        EXPECT_EQ(unexpected_.load(), 0U) << "a receive or send returned a code it may not";
        EXPECT_GE(received, sendsDone_.load()) << "a send reported complete that no peer received";
        EXPECT_LE(received, sendsDone_.load() + sendsPending_.load());
    }

    void Report() {
        std::printf(
            "soak: %llu frames soaked over %d ports, %llu taken, %llu lost (all counted in ringDropped), "
            "%llu sends complete, %llu left pending\n",
            static_cast<unsigned long long>(framesSoaked_), Boards * PortsPerBoard,
            static_cast<unsigned long long>(Taken()), static_cast<unsigned long long>(framesLost_),
            static_cast<unsigned long long>(sendsDone_.load()),
            static_cast<unsigned long long>(sendsPending_.load()));
        RecordProperty("frames_soaked", std::to_string(framesSoaked_));
        RecordProperty("frames_lost", std::to_string(framesLost_));
    }

    std::vector<std::shared_ptr<sim::Board>> boards_;
    std::array<std::array<std::unique_ptr<Port>, PortsPerBoard>, Boards> ports_;
    std::array<std::atomic<bool>, Boards> paused_{};
    std::atomic<bool> withClients_{false};
    std::atomic<bool> feeding_{false};
    std::atomic<bool> stopPacing_{false};
    std::atomic<bool> stopClients_{false};
    std::thread pacer_;
    std::vector<std::thread> clients_;
    std::atomic<uint64_t> taken_{0};
    std::atomic<uint64_t> sendsDone_{0};
    std::atomic<uint64_t> sendsPending_{0};
    std::atomic<uint64_t> unexpected_{0};
    uint64_t framesSoaked_ = 0;
    uint64_t framesLost_ = 0;
};

TEST_F(SoakTest, ClientsThatKeepUpLoseNoFrame) {
    Run();
    for (int b = 0; b < Boards; ++b) {
        for (int p = 1; p <= PortsPerBoard; ++p) {
            CheckAccounting(b, p);
            EXPECT_EQ(vorncan::LoadShared(entry(static_cast<uint8_t>(b)).ringDropped[p]), 0U)
                << "board " << b << " port " << p;
            EXPECT_EQ(port(b, p).outOfOrder.load(), 0U) << "board " << b << " port " << p;
            EXPECT_EQ(port(b, p).taken.load(), port(b, p).peer->Sent());
        }
    }
    CheckSends();
    Report();
    EXPECT_EQ(framesLost_, 0U);
}

TEST_F(SoakTest, AClientThatStopsLosesOnlyCountedFrames) {
    constexpr int Stopped = 0;
    paused_[Stopped] = true;
    Run();
    for (int b = 0; b < Boards; ++b) {
        for (int p = 1; p <= PortsPerBoard; ++p) {
            CheckAccounting(b, p);
            const uint64_t sent = port(b, p).peer->Sent();
            const uint64_t dropped = vorncan::LoadShared(entry(static_cast<uint8_t>(b)).ringDropped[p]);
            if (b != Stopped) {
                EXPECT_EQ(dropped, 0U) << "board " << b << " port " << p;
                EXPECT_EQ(port(b, p).outOfOrder.load(), 0U) << "board " << b << " port " << p;
                continue;
            }
            // The full ring keeps the newest frames, in order; only the oldest went.
            ASSERT_GT(sent, RingCapacity) << "too few frames to fill a ring";
            EXPECT_EQ(vorncan::RingCount(entry(Stopped), static_cast<uint32_t>(p)), RingCapacity);
            EXPECT_EQ(dropped, sent - RingCapacity);
            for (uint64_t n = sent - RingCapacity; n < sent; ++n) {
                CanPacket packet{};
                ASSERT_EQ(CAN_ReceiveMsg(Stopped, static_cast<uint32_t>(p), &packet), CAN_Success);
                ASSERT_EQ(SequenceOf(packet), static_cast<uint32_t>(n)) << "port " << p;
            }
            CanPacket packet{};
            EXPECT_EQ(CAN_ReceiveMsg(Stopped, static_cast<uint32_t>(p), &packet), CAN_RxEmpty);
        }
    }
    CheckSends();
    Report();
}

// A close while the routine is busy on the board: the routine may be in the middle of a
// call when the release returns, and it must be done with the windows before the
// close unmaps them.
TEST_F(SoakTest, ClosingUnderFullLoadTouchesNoUnmappedWindow) {
    constexpr uint32_t Board = 0;
    constexpr int Rounds = Sanitized ? 500 : 2000;
    // The least a pass must have done, past the wall limit on a loaded host.
    constexpr int RoundFloor = Sanitized ? 100 : 200;
    feeding_ = true;
    pacer_ = std::thread([this] { Pace(); });
    const auto start = Clock::now();
    const auto going = [&](int done) {
        const auto elapsed = Clock::now() - start;
        return (done < Rounds && elapsed < WallLimit) || (done < RoundFloor && elapsed < HangLimit);
    };
    int rounds = 0;
    for (; going(rounds) && !HasFailure(); ++rounds) {
        const uint64_t calls = InterruptCalls();
        Backoff backoff;
        while (InterruptCalls() < calls + PortsPerBoard && Clock::now() - start < HangLimit) {
            backoff.Wait();
        }
        ASSERT_GE(InterruptCalls(), calls + PortsPerBoard) << "the routine stopped being called";
        ASSERT_EQ(CAN_CloseBoard(Board), CAN_Success);
        ASSERT_EQ(CAN_ActiveBoard(Board), CAN_Success);
        for (uint32_t p = 1; p <= PortsPerBoard; ++p) {
            ASSERT_EQ(CAN_ConfigWithoutStruct(Board, p, 0, AcceptAll, Baud1M, 0, 0), CAN_Success);
        }
        ASSERT_EQ(CAN_InstallIrq(Board), CAN_Success);
        for (uint32_t p = 1; p <= PortsPerBoard; ++p) {
            ASSERT_EQ(CAN_EnableRxIrq(Board, p), CAN_Success);
        }
    }
    StopThreads();
    EXPECT_EQ(machine().BusFaults(), 0U) << "after " << rounds << " closes under load";
    EXPECT_GE(rounds, RoundFloor) << "closes under load before the hang limit";
    std::printf("soak: %d closes under load, %llu bus faults\n", rounds,
                static_cast<unsigned long long>(machine().BusFaults()));
}

// The same, made certain: a routine call that is still in progress when the wait ends.
// The remove does not confirm the bridge disabled, the close unmaps nothing, says so
// and leaves the board in service, and both finish once the call is over.
TEST_F(SoakTest, ARoutineCallThatOutlastsTheWaitKeepsEveryWindowMapped) {
    constexpr uint8_t Board = 1;
    vorncan::BoardEntry& e = entry(Board);
    std::atomic_ref<uint32_t> busy(e.isrBusy);
    busy.fetch_add(1);  // as the routine does on entry
    std::atomic<bool> ticking{true};
    std::thread clock([&] {
        while (ticking) {
            machine().Advance(PaceStep);
            std::this_thread::yield();
        }
    });
    const uint32_t mapped = machine().LiveMappings();
    EXPECT_EQ(CAN_RemoveIrq(Board), CAN_IrqDetachFailed);
    EXPECT_EQ(vorncan::LoadShared(e.irqInstalled), 1);
    EXPECT_EQ(CAN_CloseBoard(Board), CAN_WindowMapFailed);
    EXPECT_EQ(machine().LiveMappings(), mapped) << "a window went while the routine could still use it";
    uint8_t status = 0;
    EXPECT_EQ(CAN_Status(Board, 1, &status), CAN_Success);

    busy.fetch_sub(1);  // the call ends
    EXPECT_EQ(CAN_CloseBoard(Board), CAN_Success);
    EXPECT_EQ(vorncan::LoadShared(e.irqInstalled), 0);
    EXPECT_EQ(machine().LiveMappings(), mapped - (PortsPerBoard + 1));
    EXPECT_EQ(CAN_BoardIsActive(Board), 0);
    ticking = false;
    clock.join();
}

}  // namespace
}  // namespace vorntest
