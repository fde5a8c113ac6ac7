#include "sim/io/slcan.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "sim/chips/sja1000.h"
#include "sim/io/hex_text.h"
#include "sim/machine/machine.h"

namespace sim {
namespace slcan {
namespace {

constexpr size_t StandardIdDigits = 3;
constexpr size_t ExtendedIdDigits = 8;
constexpr uint32_t StandardIdMax = 0x7FF;
constexpr uint32_t ExtendedIdMax = 0x1FFFFFFF;
constexpr uint8_t MaxLength = 8;
constexpr size_t BtrDigits = 4;

// Bit periods of S0..S8: 10, 20, 50, 100, 125, 250, 500 and 800 kbit/s, 1 Mbit/s.
constexpr std::array<Nanos, 9> RatePeriods = {100'000, 50'000, 20'000, 10'000, 8'000,
                                              4'000,   2'000,  1'250,  1'000};

std::optional<Command> ParseTransmit(std::string_view line) {
    const char kind = line[0];
    const bool extended = kind == 'T' || kind == 'R';
    const bool remote = kind == 'r' || kind == 'R';
    const size_t idDigits = extended ? ExtendedIdDigits : StandardIdDigits;
    if (line.size() < 1 + idDigits + 1) {
        return std::nullopt;
    }
    uint32_t id = 0;
    if (!ParseHex(line.substr(1, idDigits), id) || id > (extended ? ExtendedIdMax : StandardIdMax)) {
        return std::nullopt;
    }
    const char lengthDigit = line[1 + idDigits];
    if (lengthDigit < '0' || lengthDigit > '0' + MaxLength) {
        return std::nullopt;
    }
    const auto length = static_cast<uint8_t>(lengthDigit - '0');
    const std::string_view data = line.substr(2 + idDigits);
    if (data.size() != (remote ? 0U : 2U * length)) {
        return std::nullopt;
    }
    Command command;
    command.kind = Command::Kind::Transmit;
    command.frame.id = id;
    command.frame.extended = extended;
    command.frame.rtr = remote;
    command.frame.dlc = length;
    for (size_t i = 0; i < data.size() / 2; ++i) {
        uint32_t byte = 0;
        if (!ParseHex(data.substr(2 * i, 2), byte)) {
            return std::nullopt;
        }
        command.frame.data[i] = static_cast<uint8_t>(byte);
    }
    return command;
}

// The bit period a 16 MHz controller gets from these bus timing register values.
Nanos PeriodOfTiming(uint8_t btr0, uint8_t btr1) {
    const Nanos quantum = sja::QuantumStepNs * ((btr0 & sja::BTR0_BRP) + 1U);
    const Nanos quanta = (btr1 & sja::BTR1_TSEG1) + ((btr1 & sja::BTR1_TSEG2) >> sja::BTR1_TSEG2_SHIFT) +
                         sja::QuantaBeyondSegments;
    return quantum * quanta;
}

std::optional<Command> Simple(Command::Kind kind) {
    Command command;
    command.kind = kind;
    return command;
}

}  // namespace

std::optional<Command> ParseCommand(std::string_view line) {
    if (line.empty() || line.size() > MaxCommandLength) {
        return std::nullopt;
    }
    const std::string_view rest = line.substr(1);
    switch (line[0]) {
        case 'O':
            return rest.empty() ? Simple(Command::Kind::Open) : std::nullopt;
        case 'L':
            return rest.empty() ? Simple(Command::Kind::ListenOnly) : std::nullopt;
        case 'C':
            return rest.empty() ? Simple(Command::Kind::Close) : std::nullopt;
        case 'F':
            return rest.empty() ? Simple(Command::Kind::Status) : std::nullopt;
        case 'V':
            return rest.empty() ? Simple(Command::Kind::Version) : std::nullopt;
        case 'N':
            return rest.empty() ? Simple(Command::Kind::Serial) : std::nullopt;
        case 'Z': {
            if (rest != "0" && rest != "1") {
                return std::nullopt;
            }
            Command command;
            command.kind = Command::Kind::Timestamps;
            command.on = rest == "1";
            return command;
        }
        case 'S': {
            if (rest.size() != 1 || rest[0] < '0' ||
                static_cast<size_t>(rest[0] - '0') >= RatePeriods.size()) {
                return std::nullopt;
            }
            Command command;
            command.kind = Command::Kind::BitRate;
            command.bitPeriod = RatePeriods[static_cast<size_t>(rest[0] - '0')];
            return command;
        }
        case 's': {
            uint32_t value = 0;
            if (rest.size() != BtrDigits || !ParseHex(rest, value)) {
                return std::nullopt;
            }
            Command command;
            command.kind = Command::Kind::BitTiming;
            command.bitPeriod = PeriodOfTiming(static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value));
            return command;
        }
        case 't':
        case 'T':
        case 'r':
        case 'R':
            return ParseTransmit(line);
        default:
            return std::nullopt;
    }
}

std::string FormatFrame(const CanFrame& frame, std::optional<uint16_t> stampMs) {
    std::string line;
    line.reserve(MaxCommandLength + 6);
    line += frame.rtr ? (frame.extended ? 'R' : 'r') : (frame.extended ? 'T' : 't');
    if (frame.extended) {
        AppendHex(line, frame.id & ExtendedIdMax, ExtendedIdDigits);
    } else {
        AppendHex(line, frame.id & StandardIdMax, StandardIdDigits);
    }
    // The protocol knows lengths 0..8 only: a longer data length code goes out as 8.
    line += static_cast<char>('0' + (frame.dlc > MaxLength ? MaxLength : frame.dlc));
    for (uint32_t i = 0; i < frame.DataBytes(); ++i) {
        AppendHex(line, frame.data[i], 2);
    }
    if (stampMs) {
        AppendHex(line, *stampMs, 4);
    }
    line += Ok;
    return line;
}

void LineReader::Feed(std::string_view bytes, const std::function<void(std::string_view, bool)>& sink) {
    for (const char c : bytes) {
        if (c == '\n') {
            continue;
        }
        if (c == Ok) {
            sink(line_, overlong_);
            line_.clear();
            overlong_ = false;
        } else if (line_.size() < MaxCommandLength) {
            line_ += c;
        } else {
            overlong_ = true;
        }
    }
}

}  // namespace slcan

namespace {

constexpr char OkAnswer[] = {slcan::Ok, '\0'};
constexpr char ErrorAnswer[] = {slcan::Error, '\0'};
constexpr char VersionAnswer[] = "V1010\r";  // hardware 1.0, software 1.0
constexpr char SerialAnswer[] = "NVS01\r";
constexpr char FrameQueued[] = "z\r";     // a standard frame taken for sending
constexpr char ExtendedQueued[] = "Z\r";  // an extended frame taken for sending
constexpr Nanos NanosPerMs = 1'000'000;
constexpr uint64_t MsPerMinute = 60'000;

std::string StatusAnswer(uint8_t flags) {
    std::string answer = "F";
    AppendHex(answer, flags, 2);
    answer += slcan::Ok;
    return answer;
}

}  // namespace

SlcanPort::SlcanPort(CanBus& bus, uint64_t lineBaud)
    : CanPeer(bus, 0), lineBaud_(std::clamp(lineBaud, MinLineBaud, MaxLineBaud)) {
    bus_.Attach(this);
    bus_.GetMachine().AddTimedPart(this);
}

SlcanPort::~SlcanPort() {
    bus_.GetMachine().RemoveTimedPart(this);
    bus_.Detach(this);
}

std::string SlcanPort::Execute(std::string_view line) {
    if (line.empty()) {
        return OkAnswer;  // hosts send a bare CR to clear the line
    }
    const std::optional<slcan::Command> command = slcan::ParseCommand(line);
    if (!command) {
        return ErrorAnswer;
    }
    std::lock_guard lock(bus_.GetMachine().Lock());
    const bool closed = mode_ == Mode::Closed;
    switch (command->kind) {
        case slcan::Command::Kind::Open:
        case slcan::Command::Kind::ListenOnly:
            if (!closed) {
                return ErrorAnswer;
            }
            mode_ = command->kind == slcan::Command::Kind::Open ? Mode::Open : Mode::ListenOnly;
            status_ = 0;
            bus_.Kick();
            if (onOpen_) {
                onOpen_();
            }
            return OkAnswer;
        case slcan::Command::Kind::Close:
            // Closing a closed channel does no harm; hosts do it before they set up.
            mode_ = Mode::Closed;
            closed_ += queue_.size();
            queue_.clear();
            bus_.Kick();
            return OkAnswer;
        case slcan::Command::Kind::BitRate:
        case slcan::Command::Kind::BitTiming:
            if (!closed || command->bitPeriod == 0) {
                return ErrorAnswer;
            }
            bitPeriod_ = command->bitPeriod;
            return OkAnswer;
        case slcan::Command::Kind::Timestamps:
            if (!closed) {
                return ErrorAnswer;
            }
            timestamps_ = command->on;
            return OkAnswer;
        case slcan::Command::Kind::Status: {
            if (closed) {
                return ErrorAnswer;
            }
            const uint8_t flags = status_;
            status_ = 0;
            return StatusAnswer(flags);
        }
        case slcan::Command::Kind::Version:
            return VersionAnswer;
        case slcan::Command::Kind::Serial:
            return SerialAnswer;
        case slcan::Command::Kind::Transmit:
            if (mode_ != Mode::Open) {
                ++refused_;
                return ErrorAnswer;
            }
            if (queue_.size() == MaxQueuedFrames) {
                status_ |= slcan::StatusTxQueueFull;
                ++refused_;
                return ErrorAnswer;
            }
            queue_.push_back(command->frame);
            bus_.Kick();
            return command->frame.extended ? ExtendedQueued : FrameQueued;
    }
    return ErrorAnswer;
}

std::string SlcanPort::Answer(std::string_view line, bool overlong) {
    std::lock_guard lock(bus_.GetMachine().Lock());
    std::string answer = overlong ? std::string(ErrorAnswer) : Execute(line);
    SendToHost(answer, false);
    return answer;
}

// Puts text on the line after what it carries already (machine lock held).
void SlcanPort::SendToHost(std::string text, bool frame) {
    const Nanos now = bus_.Time();
    const Nanos start = std::max(now, lineFreeAt_);
    // 10 bits a byte; the line's time rounded up to whole nanoseconds.
    const uint64_t bits = uint64_t{10} * text.size();
    lineFreeAt_ = start + (bits * 1'000'000'000 + lineBaud_ - 1) / lineBaud_;
    const bool wasIdle = line_.empty();
    lineFrames_ += frame ? 1 : 0;
    line_.push_back(OnLine{HostLine{std::move(text), frame}, lineFreeAt_});
    if (wasIdle) {
        bus_.GetMachine().Reschedule(this);
    }
}

Nanos SlcanPort::NextEventAt() {
    return line_.empty() ? UINT64_MAX : line_.front().carriedAt;
}

void SlcanPort::RunUntil(Nanos now) {
    std::lock_guard carried(carriedMu_);
    const bool wasEmpty = carried_.empty();
    while (!line_.empty() && line_.front().carriedAt <= now) {
        if (line_.front().line.frame) {
            --lineFrames_;
            ++toHost_;
        }
        carried_.push_back(std::move(line_.front().line));
        line_.pop_front();
    }
    if (wasEmpty && !carried_.empty() && outputReady_) {
        outputReady_();
    }
}

std::vector<SlcanPort::HostLine> SlcanPort::TakeLines() {
    std::vector<HostLine> lines;
    std::lock_guard carried(carriedMu_);
    lines.swap(carried_);
    return lines;
}

std::string SlcanPort::TakeOutput() {
    std::string out;
    for (const HostLine& line : TakeLines()) {
        out += line.text;
    }
    return out;
}

void SlcanPort::SetOutputReady(std::function<void()> ready) {
    std::lock_guard carried(carriedMu_);
    outputReady_ = std::move(ready);
}

void SlcanPort::SetOnOpen(std::function<void()> opened) {
    std::lock_guard lock(bus_.GetMachine().Lock());
    onOpen_ = std::move(opened);
}

void SlcanPort::FlagHostOverrun() {
    std::lock_guard lock(bus_.GetMachine().Lock());
    status_ |= slcan::StatusDataOverrun;
}

uint64_t SlcanPort::FramesOnLine() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return lineFrames_;
}

bool SlcanPort::IsOpen() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return mode_ != Mode::Closed;
}

uint64_t SlcanPort::FramesToHost() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return toHost_;
}

uint64_t SlcanPort::FramesFromHost() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return fromHost_;
}

uint64_t SlcanPort::FramesDropped() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return dropped_;
}

uint64_t SlcanPort::FramesClosed() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return closed_;
}

uint64_t SlcanPort::FramesRefused() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return refused_;
}

uint64_t SlcanPort::FramesQueued() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return queue_.size();
}

uint8_t SlcanPort::StatusFlags() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return status_;
}

bool SlcanPort::QueueFull() const {
    std::lock_guard lock(bus_.GetMachine().Lock());
    return mode_ == Mode::Open && queue_.size() == MaxQueuedFrames;
}

void SlcanPort::SetRoomReady(std::function<void()> ready) {
    std::lock_guard lock(bus_.GetMachine().Lock());
    roomReady_ = std::move(ready);
}

Nanos SlcanPort::BitPeriod() {
    return mode_ == Mode::Closed ? 0 : bitPeriod_;
}

bool SlcanPort::Acknowledges() {
    return mode_ == Mode::Open && CanPeer::Acknowledges();
}

const CanFrame* SlcanPort::PendingTransmission() {
    return mode_ == Mode::Open && !queue_.empty() ? &queue_.front() : nullptr;
}

void SlcanPort::TransmissionDone(bool acknowledged) {
    if (!acknowledged) {
        status_ |= slcan::StatusBusError;
        return;  // sent again, as a controller does
    }
    if (!queue_.empty()) {
        const bool wasFull = queue_.size() == MaxQueuedFrames;
        queue_.pop_front();
        ++fromHost_;
        if (wasFull && roomReady_) {
            roomReady_();
        }
    }
}

void SlcanPort::FrameReceived(const CanFrame& frame) {
    CanPeer::FrameReceived(frame);
    if (mode_ == Mode::Closed) {
        return;
    }
    std::optional<uint16_t> stamp;
    if (timestamps_) {
        stamp = static_cast<uint16_t>(bus_.Time() / NanosPerMs % MsPerMinute);
    }
    if (lineFrames_ >= MaxHostQueue) {
        ++dropped_;
        status_ |= slcan::StatusDataOverrun;
        return;
    }
    SendToHost(slcan::FormatFrame(frame, stamp), true);
}

}  // namespace sim
