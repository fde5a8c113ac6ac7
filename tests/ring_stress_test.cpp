// The receive rings under load: the real interrupt routine, on the machine's interrupt
// thread, fills the rings of both ports with numbered frames as fast as the bus carries
// them, while one slow client thread per port pops and now and then clears. Built with
// the thread sanitizer it also shows that no access of the two sides is a data race.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "driver/board_table.h"
#include "sim/bus/can_bus.h"
#include "sim/bus/can_peers.h"
#include "tests/fixture.h"
#include "tests/waiting.h"
#include "vorncan/vorncan.h"

namespace vorntest {
namespace {

using Clock = std::chrono::steady_clock;

// The run ends once every port has seen frames dropped and cleared (a few thousand
// frames) and this many frames were sent, or, on a host too loaded for that, once the
// time budget is spent: on two idle host cores the frames take some 1.2 s (a default
// build), beside four busy processes there about 120 s, nearly all of it waiting for a
// core, and every end was seen after 48 s at worst. Only a run that has not seen every
// end within the bound fails: it has hung.
constexpr uint32_t FrameTarget = Sanitized ? 50'000 : 200'000;
constexpr auto TimeBudget = std::chrono::seconds(30);
// The least a pass must have pushed, past the time budget on a loaded host: each ring
// goes round several times.
constexpr uint32_t FrameFloor = Sanitized ? 5'000 : 10'000;
constexpr auto WorkBound = std::chrono::seconds(300);
constexpr auto SettleBound = std::chrono::seconds(60);  // for the last frames to reach the rings

constexpr sim::Nanos OneMbitPeriod = 1000;  // ns
constexpr uint32_t OneMbitRow = 8;          // baud index of 1 Mbit/s
constexpr uint32_t AcceptAll = 0xFFFFFFFF;
constexpr sim::Nanos PaceStep = 20'000;  // virtual time per step of the pacing thread, under one frame
constexpr uint32_t PeerBacklog = 8;      // frames kept waiting at the peer
constexpr uint8_t Ports = 2;
constexpr uint16_t RingCapacity = vorncan::RingSize - 1;

// ---- Numbered frames ------------------------------------------------------------------
// Format, identifier and every data byte follow from the frame's number, so a copy mixed
// from two frames, or from a frame and a slot's older content, matches no frame.

constexpr uint32_t Mix(uint32_t seq) {
    return (seq * 0x9E3779B1U) ^ 0x5A5AC3C3U;
}
constexpr bool ExtendedOf(uint32_t seq) {
    return (seq & 1U) != 0;
}
constexpr uint32_t IdOf(uint32_t seq) {
    constexpr uint32_t StdIdMask = 0x7FF;
    constexpr uint32_t ExtIdMask = 0x1FFFFFFF;
    return ExtendedOf(seq) ? Mix(seq) & ExtIdMask : seq & StdIdMask;
}

void PutWord(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}
uint32_t GetWord(const uint8_t* bytes) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    }
    return value;
}

sim::CanFrame NumberedFrame(uint32_t seq) {
    sim::CanFrame frame;
    frame.id = IdOf(seq);
    frame.extended = ExtendedOf(seq);
    frame.dlc = 8;
    PutWord(frame.data.data(), seq);
    PutWord(frame.data.data() + 4, Mix(seq));
    return frame;
}

// The frame number of a delivered packet, or 0 when the packet is no frame that was sent.
uint32_t NumberOf(const CanPacket& packet) {
    const uint32_t seq = GetWord(packet.data);
    const bool intact = seq != 0 && packet.length == 8 && packet.rtr == 0 &&
                        packet.extended == (ExtendedOf(seq) ? 1 : 0) && packet.id == IdOf(seq) &&
                        GetWord(packet.data + 4) == Mix(seq);
    return intact ? seq : 0;
}

template <typename T>
T Peek(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// ---- The client of one port -------------------------------------------------------------

struct ClientStats {
    uint64_t delivered = 0;
    uint64_t clears = 0;
    uint64_t fullRings = 0;  // times the client saw its ring full and dropping
    uint64_t faults = 0;
    std::string firstFault;
};

// Pops and clears one port's ring in cycles that reach every state of the ring: let it
// fill up and overflow, pop slowly while it stays full (each pop racing a push that
// drops), clear it partly full or full, drain it and keep popping while it is near empty
// (each pop racing the push of the frame just published).
class RingClient {
  public:
    // `newestPushed` tells the number of a frame that has certainly been pushed already.
    RingClient(uint8_t port, uint32_t seed, uint32_t clearEvery, std::function<uint32_t()> newestPushed,
               std::atomic<bool>& stop)
        : port_(port),
          rng_(seed),
          clearEvery_(clearEvery),
          newestPushed_(std::move(newestPushed)),
          stop_(stop) {}

    void Run() {
        for (uint64_t cycle = 1; !stop_.load(); ++cycle) {
            Overflow();
            SlowPops(Uniform(20, 400));
            if (cycle % clearEvery_ == 0) {
                if (Uniform(0, 3) == 0) {
                    Clear();  // on a full ring, while pushes drop
                } else {
                    Drain(0);
                    WaitForFill(static_cast<uint16_t>(Uniform(1, RingCapacity - 1)));
                    Clear();
                }
            }
            Drain(Uniform(0, 3000));
        }
        // The routine has stopped: what is left is taken out.
        while (Pop()) {
        }
    }

    const ClientStats& Stats() const { return stats_; }

  private:
    uint32_t Uniform(uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(rng_);
    }

    void Fault(const std::string& what) {
        if (stats_.faults++ == 0) {
            stats_.firstFault = what;
        }
    }

    uint16_t Count() {
        const uint16_t count = CAN_RxMsgCount(0, port_);
        if (count > RingCapacity) {
            Fault("the ring holds " + std::to_string(count) + " frames");
        }
        return count;
    }

    bool Pop() {
        CanPacket packet;
        std::memset(&packet, 0xEE, sizeof packet);
        const uint16_t code = CAN_ReceiveMsg(0, port_, &packet);
        if (code == CAN_RxEmpty) {
            return false;
        }
        if (code != CAN_Success) {
            Fault("receive returned " + std::to_string(code));
            return false;
        }
        const uint32_t seq = NumberOf(packet);
        if (seq == 0) {
            Fault("a torn or stale frame: id " + std::to_string(packet.id) + ", first word " +
                  std::to_string(GetWord(packet.data)));
        } else if (seq <= lastSeq_) {
            Fault("frame " + std::to_string(seq) + " after frame " + std::to_string(lastSeq_) +
                  " or a clear that followed it");
        } else {
            lastSeq_ = seq;
        }
        if (packet.timestamp <= lastStamp_) {
            Fault("timestamp " + std::to_string(packet.timestamp) + " after " + std::to_string(lastStamp_));
        }
        lastStamp_ = packet.timestamp;
        ++stats_.delivered;
        return true;
    }

    // Every frame pushed before a clear is gone with it: what comes after has a higher
    // number than any of them.
    void Clear() {
        const uint32_t before = newestPushed_();
        const uint16_t code = CAN_ClearSoftBuffer(0, port_);
        if (code != CAN_Success) {
            Fault("clear returned " + std::to_string(code));
        }
        lastSeq_ = std::max(lastSeq_, before);
        ++stats_.clears;
    }

    void WaitForFill(uint16_t fill) {
        Backoff backoff;
        while (!stop_.load() && Count() < fill) {
            backoff.Wait();
        }
    }

    // Waits until the ring is full and the routine has dropped a few frames from it.
    void Overflow() {
        WaitForFill(RingCapacity);
        vorncan::BoardEntry& entry = vorncan::boardTable.entries[0];
        const uint32_t target = Peek(entry.ringDropped[port_]) + Uniform(1, 200);
        Backoff backoff;
        while (!stop_.load() && Peek(entry.ringDropped[port_]) < target) {
            Count();
            backoff.Wait();
        }
        ++stats_.fullRings;
    }

    void SlowPops(uint32_t count) {
        for (uint32_t i = 0; i < count && !stop_.load(); ++i) {
            Pop();
            const auto until = Clock::now() + std::chrono::microseconds(Uniform(0, 30));
            while (Clock::now() < until) {
            }
        }
    }

    // Pops until the ring is empty, then makes `more` further attempts.
    void Drain(uint32_t more) {
        while (!stop_.load() && Pop()) {
        }
        for (uint32_t i = 0; i < more && !stop_.load(); ++i) {
            Pop();
        }
    }

    uint8_t port_;
    std::mt19937 rng_;
    uint32_t clearEvery_;
    std::function<uint32_t()> newestPushed_;
    std::atomic<bool>& stop_;
    uint32_t lastSeq_ = 0;
    uint64_t lastStamp_ = 0;
    ClientStats stats_;
};

// ---- The bench ------------------------------------------------------------------------------

class RingStressTest : public MachineTest {
  protected:
    sim::MachineOptions MachineConfig() override { return {.delivery = sim::InterruptDelivery::Thread}; }

    void SetUp() override {
        MachineTest::SetUp();
        // The clock has run a while, so the first stamps come from it.
        machine().Advance(1'000'000'000);
        board_ = AddBoard(0, 3, 0);
        ASSERT_EQ(board_->Ports(), Ports);
        ASSERT_EQ(StartLibrary(), sim::Process::State::Suspended);
        ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
        bus_ = std::make_unique<sim::CanBus>(machine(), "bus");
        for (uint8_t port = 1; port <= Ports; ++port) {
            board_->ConnectPort(port, bus_.get());
            ASSERT_EQ(CAN_Init(0, port), CAN_Success);
            ASSERT_EQ(CAN_ConfigWithoutStruct(0, port, 0, AcceptAll, OneMbitRow, 0, 0), CAN_Success);
        }
        ASSERT_EQ(CAN_InstallIrq(0), CAN_Success);
        for (uint8_t port = 1; port <= Ports; ++port) {
            ASSERT_EQ(CAN_EnableRxIrq(0, port), CAN_Success);
        }
        peer_ = std::make_unique<sim::ScriptedPeer>(*bus_, OneMbitPeriod);
    }

    void TearDown() override {
        if (board_) {
            CAN_RemoveIrq(0);
            machine().StopInterruptThread();
            peer_.reset();
            for (uint8_t port = 1; port <= Ports; ++port) {
                board_->ConnectPort(port, nullptr);
            }
        }
        bus_.reset();
        MachineTest::TearDown();
    }

    // The number of the newest frame the routine has taken from a port's controller, and
    // so pushed: it publishes a frame before it releases it from the controller.
    uint32_t NewestPushed(uint8_t port) {
        std::lock_guard lock(machine().Lock());
        return static_cast<uint32_t>(peer_->Sent() - board_->Controller(port).FifoFrames().size());
    }

    // Frames both controllers have still to hand to the routine.
    bool ControllersHoldFrames() {
        std::lock_guard lock(machine().Lock());
        for (uint8_t port = 1; port <= Ports; ++port) {
            if (board_->Controller(port).FifoBytes() != 0) {
                return true;
            }
        }
        return false;
    }

    // Moves virtual time on while the routine keeps up, topping the peer up with the
    // next numbered frames until told to stop sending; then until `stop`.
    void Pace(std::atomic<bool>& sending, std::atomic<bool>& stop) {
        Backoff backoff;
        while (!stop.load()) {
            if (ControllersHoldFrames()) {
                backoff.Wait();
                continue;
            }
            backoff.Reset();
            if (sending.load()) {
                while (peer_->Waiting() < PeerBacklog) {
                    peer_->Send(machine().Now(), NumberedFrame(++queued_));
                }
            }
            machine().Advance(PaceStep);
        }
    }

    std::shared_ptr<sim::Board> board_;
    std::unique_ptr<sim::CanBus> bus_;
    std::unique_ptr<sim::ScriptedPeer> peer_;
    uint32_t queued_ = 0;  // pacing thread only, until it is joined
};

TEST_F(RingStressTest, EveryFrameIsDeliveredOnceInOrderOrCountedAsDroppedOrCleared) {
    std::atomic<bool> sending{true};
    std::atomic<bool> stopPacing{false};
    std::atomic<bool> stopClients{false};
    // Port 2 is cleared every cycle, port 1 every fourth: the three ends of a frame come
    // in other shares.
    std::array<RingClient, Ports> clients{RingClient(
                                              1, 1, 4, [this] { return NewestPushed(1); }, stopClients),
                                          RingClient(
                                              2, 2, 1, [this] { return NewestPushed(2); }, stopClients)};

    const Clock::time_point started = Clock::now();
    std::thread pacer([&] { Pace(sending, stopPacing); });
    std::array<std::thread, Ports> clientThreads;
    for (uint8_t i = 0; i < Ports; ++i) {
        clientThreads[i] = std::thread([&clients, i] { clients[i].Run(); });
    }

    const auto everyEndSeen = [] {
        const vorncan::BoardEntry& entry = vorncan::boardTable.entries[0];
        for (uint8_t port = 1; port <= Ports; ++port) {
            if (Peek(entry.ringDropped[port]) == 0 || Peek(entry.ringCleared[port]) == 0) {
                return false;
            }
        }
        return true;
    };
    const auto workLeft = [&] { return peer_->Sent() < FrameTarget && Clock::now() - started < TimeBudget; };
    while (!everyEndSeen() || workLeft() || peer_->Sent() < FrameFloor) {
        if (Clock::now() - started > WorkBound) {
            ADD_FAILURE() << "not every end of a frame was seen, or fewer than " << FrameFloor
                          << " frames sent: " << peer_->Sent() << " frames sent";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // No further frames: the peer's backlog goes out and the routine empties the
    // controllers. Once they are empty every frame received has been pushed.
    sending = false;
    const Clock::time_point settling = Clock::now();
    while (peer_->Waiting() != 0 || ControllersHoldFrames()) {
        if (Clock::now() - settling > SettleBound) {
            ADD_FAILURE() << "the routine stopped taking frames from the controllers";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stopPacing = true;
    pacer.join();
    stopClients = true;
    for (std::thread& thread : clientThreads) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    const uint64_t sent = peer_->Sent();
    for (uint8_t port = 1; port <= Ports; ++port) {
        SCOPED_TRACE("port " + std::to_string(port));
        const ClientStats& stats = clients[port - 1].Stats();
        const vorncan::BoardEntry& entry = vorncan::boardTable.entries[0];
        uint64_t overrun = 0;
        uint64_t taken = 0;
        {
            std::lock_guard lock(machine().Lock());
            overrun = board_->Controller(port).FramesOverrun();
            taken = board_->Controller(port).FramesReceived();
        }
        // What the controller took into its FIFO is what the routine pushes: a port
        // still waiting for the bus to be free after reset mode misses the peer's first
        // frame, which the other port acknowledges.
        const uint64_t pushed = taken;
        EXPECT_LE(taken + overrun, sent);
        const uint64_t dropped = Peek(entry.ringDropped[port]);
        const uint64_t cleared = Peek(entry.ringCleared[port]);
        std::printf(
            "port %u: %llu frames pushed (%llu lost to controller overrun), %llu delivered, %llu dropped, "
            "%llu cleared; %llu clears, %llu full rings; %.1f s\n",
            port, static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(overrun),
            static_cast<unsigned long long>(stats.delivered), static_cast<unsigned long long>(dropped),
            static_cast<unsigned long long>(cleared), static_cast<unsigned long long>(stats.clears),
            static_cast<unsigned long long>(stats.fullRings), seconds);
        RecordProperty("port" + std::to_string(port) + "_pushed", std::to_string(pushed));

        EXPECT_EQ(stats.faults, 0U) << "first: " << stats.firstFault;
        EXPECT_EQ(stats.delivered + dropped + cleared, pushed);
        EXPECT_EQ(CAN_RxMsgCount(0, port), 0);
        // Every way a frame can end was taken.
        EXPECT_GT(stats.delivered, 0U);
        EXPECT_GT(dropped, 0U);
        EXPECT_GT(cleared, 0U);
    }
}

}  // namespace
}  // namespace vorntest
