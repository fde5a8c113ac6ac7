#include "sim/io/candump.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "sim/io/hex_text.h"

namespace sim {
namespace {

constexpr Nanos NanosPerSecond = 1'000'000'000;
constexpr Nanos NanosPerMicro = 1'000;
constexpr size_t StandardIdDigits = 3;
constexpr size_t ExtendedIdDigits = 8;
constexpr size_t MaxSecondsDigits = 10;  // candump pads seconds to 10 digits
constexpr size_t MaxFractionDigits = 9;  // down to the nanosecond
constexpr size_t MaxIfaceLength = 15;    // an interface name without its terminator
constexpr uint8_t MinLongDlc = 9;        // data length codes 9..15 carry 8 bytes
constexpr uint8_t MaxDlc = 15;
constexpr size_t ReadChunk = 64 * 1024;

bool AllDecimal(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !text.empty();
}

void AppendTimestamp(std::string& out, Nanos at) {
    char text[40];
    std::snprintf(text, sizeof text, "(%010" PRIu64 ".%06" PRIu64 ") ", at / NanosPerSecond,
                  at % NanosPerSecond / NanosPerMicro);
    out += text;
}

// "(SECONDS.FRACTION)" as nanoseconds.
bool ParseTimestamp(std::string_view token, Nanos& at, std::string& error) {
    if (token.size() < 2 || token.front() != '(' || token.back() != ')') {
        error = "timestamp is not in parentheses";
        return false;
    }
    token = token.substr(1, token.size() - 2);
    const size_t dot = token.find('.');
    const std::string_view seconds = token.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view{} : token.substr(dot + 1);
    if (dot == std::string_view::npos || !AllDecimal(seconds) || !AllDecimal(fraction)) {
        error = "timestamp is not SECONDS.FRACTION";
        return false;
    }
    if (seconds.size() > MaxSecondsDigits || fraction.size() > MaxFractionDigits) {
        error = "timestamp out of range";
        return false;
    }
    Nanos whole = 0;
    for (const char c : seconds) {
        whole = whole * 10 + static_cast<Nanos>(c - '0');
    }
    Nanos part = 0;
    for (size_t i = 0; i < MaxFractionDigits; ++i) {
        part = part * 10 + (i < fraction.size() ? static_cast<Nanos>(fraction[i] - '0') : 0);
    }
    at = whole * NanosPerSecond + part;
    return true;
}

// The part after '#': data bytes (optionally dotted), or R with an optional length,
// either optionally followed by _X, the data length code 9..15 of an 8-byte frame.
bool ParsePayload(std::string_view text, CanFrame& frame, std::string& error) {
    if (!text.empty() && text.front() == '#') {
        error = "CAN FD frames are not supported";
        return false;
    }
    std::string_view longDlc;
    if (const size_t underscore = text.find('_'); underscore != std::string_view::npos) {
        longDlc = text.substr(underscore + 1);
        text = text.substr(0, underscore);
    }
    if (!text.empty() && (text.front() == 'R' || text.front() == 'r')) {
        frame.rtr = true;
        frame.dlc = 0;
        if (text.size() > 2 || (text.size() == 2 && (text[1] < '0' || text[1] > '8'))) {
            error = "remote frame length is not one digit 0..8";
            return false;
        }
        if (text.size() == 2) {
            frame.dlc = static_cast<uint8_t>(text[1] - '0');
        }
    } else {
        frame.rtr = false;
        uint8_t count = 0;
        for (size_t i = 0; i < text.size();) {
            if (text[i] == '.' && i > 0 && i + 1 < text.size() && text[i - 1] != '.') {
                ++i;
                continue;
            }
            if (i + 1 >= text.size() || HexValue(text[i]) < 0 || HexValue(text[i + 1]) < 0) {
                error = "data is not pairs of hex digits";
                return false;
            }
            if (count == MaxDataBytes) {
                error = "more than 8 data bytes";
                return false;
            }
            frame.data[count] = static_cast<uint8_t>(HexValue(text[i]) << 4 | HexValue(text[i + 1]));
            ++count;
            i += 2;
        }
        frame.dlc = count;
    }
    if (longDlc.data() != nullptr) {
        const int dlc = longDlc.size() == 1 ? HexValue(longDlc[0]) : -1;
        if (frame.dlc != MaxDataBytes || dlc < MinLongDlc || dlc > MaxDlc) {
            error = "_X needs 8 data bytes and a length code 9..F";
            return false;
        }
        frame.dlc = static_cast<uint8_t>(dlc);
    }
    return true;
}

bool ParseFrameToken(std::string_view token, CandumpLine& out, std::string& error) {
    const size_t hash = token.find('#');
    if (hash == std::string_view::npos) {
        error = "no '#' between identifier and data";
        return false;
    }
    const std::string_view idText = token.substr(0, hash);
    uint32_t id = 0;
    if ((idText.size() != StandardIdDigits && idText.size() != ExtendedIdDigits) || !ParseHex(idText, id)) {
        error = "identifier is not 3 or 8 hex digits";
        return false;
    }
    CanFrame frame;
    if (!ParsePayload(token.substr(hash + 1), frame, error)) {
        return false;
    }
    if (idText.size() == StandardIdDigits) {
        if (id > socketcan::StandardIdMask) {
            error = "standard identifier above 7FF";
            return false;
        }
        out.kind = CandumpLine::Kind::Frame;
    } else if ((id & socketcan::ErrFlag) != 0) {
        if ((id & (socketcan::EffFlag | socketcan::RtrFlag)) != 0 || frame.rtr) {
            error = "error frame with frame flags";
            return false;
        }
        // Only the error classes name an error frame; other bits above the 29 of an
        // identifier make an identifier that no frame can carry.
        if ((id & ~(socketcan::ErrFlag | socketcan::ErrClassMask)) != 0) {
            error = "extended identifier above 1FFFFFFF";
            return false;
        }
        out.kind = CandumpLine::Kind::ErrorFrame;
        id &= ~socketcan::ErrFlag;
    } else if (id > socketcan::ExtendedIdMask) {
        error = "extended identifier above 1FFFFFFF";
        return false;
    } else {
        out.kind = CandumpLine::Kind::Frame;
        frame.extended = true;
    }
    frame.id = id;
    out.frame = frame;
    return true;
}

std::vector<std::string_view> Tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            ++i;
        }
        if (i > start) {
            tokens.push_back(text.substr(start, i - start));
        }
    }
    return tokens;
}

bool IsBlank(std::string_view text) {
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

socketcan::ErrorFrame socketcan::ErrorFrameOf(const BusEvent& event) {
    ErrorFrame out;
    const NodeErrorState& state = event.state;
    if (state.counters) {
        out.id |= ErrClassCounters;
        out.data[ErrTecByte] = state.tec;
        out.data[ErrRecByte] = state.rec;
    }
    if (event.kind == BusEvent::Kind::StateChange) {
        if (state.busOff) {
            out.id |= ErrClassBusOff;
        } else if (state.restarted) {
            out.id |= ErrClassRestarted;
        } else {
            out.id |= ErrClassController;
            uint8_t& ctrl = out.data[ErrControllerByte];
            if (state.passive) {
                ctrl |= state.tec >= 128 ? ErrCtrlTxPassive : 0;
                ctrl |= state.rec >= 128 ? ErrCtrlRxPassive : 0;
            } else if (state.warning) {
                ctrl |= state.tec >= state.warningLimit ? ErrCtrlTxWarning : 0;
                ctrl |= state.rec >= state.warningLimit ? ErrCtrlRxWarning : 0;
            } else {
                ctrl = ErrCtrlActive;
            }
        }
        return out;
    }
    const BusError& error = event.error;
    out.id |= ErrClassBusError | ErrClassProtocol;
    uint8_t type = error.transmitting ? ErrProtTypeTx : 0;
    uint8_t location = static_cast<uint8_t>(error.segment);
    switch (error.kind) {
        case BusErrorKind::Bit:
            type |= ErrProtTypeBit;
            break;
        case BusErrorKind::Form:
            type |= ErrProtTypeForm;
            break;
        case BusErrorKind::Stuff:
            type |= ErrProtTypeStuff;
            break;
        case BusErrorKind::Crc:
            location = ErrProtLocCrcSequence;  // a CRC error has no type of its own
            break;
        case BusErrorKind::Ack:
            out.id |= ErrClassAck;
            location = ErrProtLocAck;
            break;
        case BusErrorKind::Other:
            break;
    }
    switch (error.segment) {
        case FrameSegment::ActiveErrorFlag:
        case FrameSegment::PassiveErrorFlag:
        case FrameSegment::TolerateDominant:
        case FrameSegment::ErrorDelimiter:
        case FrameSegment::OverloadFlag:
            location = 0;  // error and overload frames have no location code
            break;
        default:
            break;
    }
    if (event.overloadFrames != 0) {
        type |= ErrProtTypeOverload;
    }
    out.data[ErrProtTypeByte] = type;
    out.data[ErrProtLocationByte] = location;
    return out;
}

std::string FormatCandumpFrame(Nanos at, std::string_view iface, const CanFrame& frame) {
    std::string line;
    line.reserve(64);
    AppendTimestamp(line, at);
    line += iface;
    line += ' ';
    if (frame.extended) {
        AppendHex(line, frame.id & socketcan::ExtendedIdMask, ExtendedIdDigits);
    } else {
        AppendHex(line, frame.id & socketcan::StandardIdMask, StandardIdDigits);
    }
    line += '#';
    if (frame.rtr) {
        line += 'R';
        line += static_cast<char>('0' + (frame.dlc > MaxDataBytes ? MaxDataBytes : frame.dlc));
    } else {
        for (uint32_t i = 0; i < frame.DataBytes(); ++i) {
            AppendHex(line, frame.data[i], 2);
        }
    }
    line += '\n';
    return line;
}

std::string FormatCandumpError(Nanos at, std::string_view iface, const socketcan::ErrorFrame& frame) {
    std::string line;
    AppendTimestamp(line, at);
    line += iface;
    line += ' ';
    AppendHex(line, frame.id, ExtendedIdDigits);
    line += '#';
    for (const uint8_t byte : frame.data) {
        AppendHex(line, byte, 2);
    }
    line += '\n';
    return line;
}

bool ParseCandumpLine(std::string_view text, CandumpLine& out, std::string& error) {
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < ' ' && c != '\t') {
            error = "control character in line";
            return false;
        }
        if (static_cast<unsigned char>(c) > '~') {
            error = "non-ASCII character in line";
            return false;
        }
    }
    const std::vector<std::string_view> tokens = Tokens(text);
    // python-can adds a fourth field, R or T, for the direction.
    const bool direction =
        tokens.size() == 4 && tokens[3].size() == 1 &&
        (tokens[3][0] == 'R' || tokens[3][0] == 'T' || tokens[3][0] == 'r' || tokens[3][0] == 't');
    if (tokens.size() != 3 && !direction) {
        error = "not (TIME) IFACE ID#DATA";
        return false;
    }
    if (!ParseTimestamp(tokens[0], out.at, error)) {
        return false;
    }
    if (tokens[1].size() > MaxIfaceLength) {
        error = "interface name longer than 15 characters";
        return false;
    }
    out.iface = std::string(tokens[1]);
    return ParseFrameToken(tokens[2], out, error);
}

CandumpReader::CandumpReader(Source source, ProblemSink problems)
    : source_(std::move(source)), problems_(std::move(problems)) {
    text_.reserve(MaxLineLength);
}

// One line without its newline into `text`, at most MaxLineLength characters of it;
// false at the end of the input.
bool CandumpReader::NextLine(std::string& text, bool& overlong) {
    text.clear();
    overlong = false;
    bool any = false;
    for (;;) {
        if (used_ == buffer_.size()) {
            if (ended_) {
                return any;
            }
            buffer_.resize(ReadChunk);
            const size_t got = source_(buffer_.data(), buffer_.size());
            buffer_.resize(got);
            used_ = 0;
            if (got == 0) {
                ended_ = true;
                return any;
            }
        }
        any = true;
        const size_t rest = buffer_.size() - used_;
        const char* from = buffer_.data() + used_;
        const char* end = from + rest;
        const char* found = std::find(from, end, '\n');
        const char* newline = found != end ? found : nullptr;
        const size_t take = static_cast<size_t>(found - from);
        sinceGood_ += take + (newline != nullptr ? 1 : 0);
        if (sinceGood_ > giveUpAfter_) {
            gaveUp_ = true;
            return false;
        }
        const size_t room = MaxLineLength - text.size();
        text.append(from, take < room ? take : room);
        overlong = overlong || take > room;
        used_ += take;
        if (newline != nullptr) {
            ++used_;
            return true;
        }
    }
}

bool CandumpReader::Next(CandumpLine& out, uint32_t& line) {
    bool overlong = false;
    while (!gaveUp_ && NextLine(text_, overlong)) {
        ++lines_;
        std::string error;
        if (overlong) {
            error = "line longer than " + std::to_string(MaxLineLength) + " characters";
        } else if (IsBlank(text_)) {
            continue;  // blank lines are allowed
        } else if (!ParseCandumpLine(text_, out, error)) {
            // the reason is in `error`
        } else {
            if (!hasStart_) {
                hasStart_ = true;
                start_ = out.at;
                latest_ = out.at;
            } else if (out.at < latest_) {
                if (outOfOrder_++ == 0) {
                    firstOutOfOrder_ = lines_;
                }
            } else {
                latest_ = out.at;
            }
            if (out.kind == CandumpLine::Kind::ErrorFrame) {
                ++errorFrames_;
                sinceGood_ = 0;
                continue;
            }
            ++frames_;
            line = lines_;
            sinceGood_ = 0;
            return true;
        }
        ++skipped_;
        if (problems_) {
            problems_(lines_, error);
        }
    }
    return false;
}

CandumpReader::Source TextSource(std::string text) {
    return [text = std::move(text), at = size_t{0}](char* buffer, size_t size) mutable {
        const size_t n = std::min(size, text.size() - at);
        std::copy_n(text.data() + at, n, buffer);
        at += n;
        return n;
    };
}

CandumpReader::Source DescriptorSource(int fd) {
    return [fd](char* buffer, size_t size) -> size_t {
        for (;;) {
            const ssize_t got = read(fd, buffer, size);
            if (got >= 0) {
                return static_cast<size_t>(got);
            }
            if (errno != EINTR) {
                return 0;  // a read error ends the log like its end
            }
        }
    };
}

}  // namespace sim
