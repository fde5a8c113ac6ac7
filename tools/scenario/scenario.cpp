#include "tools/scenario/scenario.h"

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "driver/bit_timing.h"
#include "driver/board_table.h"
#include "tools/scenario/run_files.h"
#include "tools/units/units.h"

namespace vornsim {
namespace {

constexpr double MaxSeconds = 86'400;  // a day of virtual time
constexpr uint32_t MaxStandardId = 0x7FF;
constexpr uint32_t MaxExtendedId = 0x1FFFFFFF;
constexpr uint8_t MaxDlc = 15;
constexpr size_t MaxDataBytes = 8;
constexpr uint64_t MaxCount = 100'000'000;
constexpr size_t MaxBusName = 15;  // an interface name without its terminator

// A bus's name is the interface of its frames in candump and pcapng traces and what
// --slcan=BUS[:PATH] names, so it must be one that those can carry: no blanks, no
// line breaks, no ':' and no more than an interface name holds.
bool IsInterfaceName(const std::string& name) {
    return !name.empty() && name.size() <= MaxBusName && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.';
    });
}

// The first fault found; ParseScenario turns it into the message.
struct Fault {
    uint32_t line;
    std::string what;
};

uint32_t LineOf(const toml::node& node) {
    return node.source().begin.line;
}

[[noreturn]] void Fail(uint32_t line, std::string what) {
    throw Fault{line, std::move(what)};
}

// A table of the file, read key by key: every key must be one it knows, and each is
// taken at most once.
class Table {
  public:
    Table(const toml::table& table, std::string name, const std::set<std::string>& keys)
        : table_(table), name_(std::move(name)) {
        for (const auto& [key, node] : table_) {
            if (keys.count(std::string(key.str())) == 0) {
                Fail(key.source().begin.line != 0 ? key.source().begin.line : LineOf(node),
                     "unknown key '" + std::string(key.str()) + "' in " + name_);
            }
        }
    }

    uint32_t Line() const { return LineOf(table_); }
    const std::string& Name() const { return name_; }
    const toml::node* Find(const char* key) const { return table_.get(key); }
    bool Has(const char* key) const { return Find(key) != nullptr; }

    const toml::node& Need(const char* key) const {
        const toml::node* node = Find(key);
        if (node == nullptr) {
            Fail(Line(), name_ + " needs '" + key + "'");
        }
        return *node;
    }

    int64_t Integer(const char* key, int64_t min, int64_t max, int64_t otherwise) const {
        const toml::node* node = Find(key);
        return node == nullptr ? otherwise : IntegerOf(*node, key, min, max);
    }

    static int64_t IntegerOf(const toml::node& node, const std::string& what, int64_t min, int64_t max) {
        const std::optional<int64_t> value = node.value_exact<int64_t>();
        if (!value || *value < min || *value > max) {
            Fail(LineOf(node), "'" + what + "' must be a whole number from " + std::to_string(min) + " to " +
                                   std::to_string(max));
        }
        return *value;
    }

    bool Bool(const char* key, bool otherwise) const {
        const toml::node* node = Find(key);
        if (node == nullptr) {
            return otherwise;
        }
        const std::optional<bool> value = node->value_exact<bool>();
        if (!value) {
            Fail(LineOf(*node), std::string("'") + key + "' must be true or false");
        }
        return *value;
    }

    std::string String(const char* key) const { return StringOf(Need(key), key); }

    static std::string StringOf(const toml::node& node, const std::string& what) {
        const std::optional<std::string> value = node.value_exact<std::string>();
        if (!value || value->empty()) {
            Fail(LineOf(node), "'" + what + "' must be a name in quotes");
        }
        return *value;
    }

    // Seconds of virtual time, whole or with decimals.
    sim::Nanos Seconds(const char* key) const {
        const toml::node& node = Need(key);
        std::optional<double> value;
        if (node.is_integer()) {
            value = static_cast<double>(*node.value_exact<int64_t>());
        } else if (node.is_floating_point()) {
            value = node.value_exact<double>();
        }
        if (!value || !(*value >= 0) || *value > MaxSeconds) {
            Fail(LineOf(node), std::string("'") + key + "' must be a time in seconds from 0 to 86400");
        }
        return static_cast<sim::Nanos>(std::llround(*value * 1e9));
    }

  private:
    const toml::table& table_;
    std::string name_;
};

// The tables of an array of tables ([[name]]), or none.
std::vector<const toml::table*> TablesOf(const toml::table& root, const char* name) {
    std::vector<const toml::table*> tables;
    const toml::node* node = root.get(name);
    if (node == nullptr) {
        return tables;
    }
    const toml::array* array = node->as_array();
    if (array == nullptr || !array->is_array_of_tables()) {
        Fail(LineOf(*node), std::string("'") + name + "' must be written as [[" + name + "]] tables");
    }
    for (const toml::node& element : *array) {
        tables.push_back(element.as_table());
    }
    return tables;
}

uint32_t BitRate(const Table& table, uint32_t otherwise) {
    const toml::node* node = table.Find("bitrate");
    if (node == nullptr) {
        return otherwise;
    }
    const std::optional<int64_t> kbits = node->value_exact<int64_t>();
    std::string known;
    for (const vorncan::BaudRow& row : vorncan::BaudTable) {
        if (kbits && static_cast<int64_t>(row.bitRate) == *kbits * 1000) {
            return row.bitRate;
        }
        known += (known.empty() ? "" : ", ") + std::to_string(row.bitRate / 1000);
    }
    Fail(LineOf(*node), "'bitrate' must be one of " + known + " (kbit/s)");
}

class Reader {
  public:
    explicit Reader(Scenario& s) : s_(s) {}

    void Read(const toml::table& root) {
        const Table top(root, "the scenario", {"board", "bus", "peer", "event", "end", "client"});
        ReadBoards(root);
        ReadBuses(root);
        ReadPeers(root);
        for (const toml::table* table : TablesOf(root, "event")) {
            ReadEvent(*table);
        }
        if (const toml::node* node = root.get("end")) {
            ReadEnd(TableOf(*node, "end"));
            CheckEventsBeforeEnd(LineOf(*node));
        }
        if (const toml::node* node = root.get("client")) {
            const Table client(TableOf(*node, "client"), "[client]", {"program"});
            s_.client = client.String("program");
        }
    }

  private:
    static const toml::table& TableOf(const toml::node& node, const char* name) {
        const toml::table* table = node.as_table();
        if (table == nullptr) {
            Fail(LineOf(node), std::string("'") + name + "' must be written as a [" + name + "] table");
        }
        return *table;
    }

    void ReadBoards(const toml::table& root) {
        for (const toml::table* table : TablesOf(root, "board")) {
            const Table board(*table, "[[board]]", {"ports", "bridge"});
            if (s_.boards.size() == vorncan::MaxBoards) {
                Fail(board.Line(), "at most " + std::to_string(vorncan::MaxBoards) + " boards");
            }
            ScenarioBoard b;
            if (const toml::node* ports = board.Find("ports")) {
                const int64_t n = Table::IntegerOf(*ports, "ports", 1, 4);
                if (n == 3) {
                    Fail(LineOf(*ports), "'ports' must be 1, 2 or 4");
                }
                b.ports = static_cast<int>(n);
            }
            if (const toml::node* bridge = board.Find("bridge")) {
                const std::optional<int64_t> kind = bridge->value_exact<int64_t>();
                if (!kind || (*kind != 9050 && *kind != 9030)) {
                    Fail(LineOf(*bridge), "'bridge' must be 9050 or 9030");
                }
                b.bridge = *kind == 9030 ? 0x9030 : 0x9050;
            }
            s_.boards.push_back(b);
        }
        if (s_.boards.empty()) {
            s_.boards.emplace_back();
        }
    }

    PortRef PortOf(const toml::node& node) const {
        const std::optional<std::string> text = node.value_exact<std::string>();
        PortRef ref;
        unsigned board = 0;
        int port = 0;
        if (!text || !ParsePortText(*text, board, port)) {
            Fail(LineOf(node), "a port is written \"BOARD.PORT\", as \"0.1\"");
        }
        if (board >= s_.boards.size() || port < 1 || port > s_.boards[board].ports) {
            Fail(LineOf(node),
                 "no port " + *text + ": the scenario has " + std::to_string(s_.boards.size()) + " board(s)" +
                     (board < s_.boards.size() ? ", board " + std::to_string(board) + " has " +
                                                     std::to_string(s_.boards[board].ports) + " port(s)"
                                               : ""));
        }
        ref.board = board;
        ref.port = port;
        return ref;
    }

    // "BOARD.PORT" in digits alone: no sign, no blanks, no digits beyond what a board
    // table can name (a wrapped number would name another port).
    static bool ParsePortText(const std::string& text, unsigned& board, int& port) {
        constexpr size_t MaxDigits = 3;
        const size_t dot = text.find('.');
        const auto digits = [&](size_t from, size_t to) {
            return to > from && to - from <= MaxDigits &&
                   std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                               text.begin() + static_cast<std::ptrdiff_t>(to),
                               [](char c) { return c >= '0' && c <= '9'; });
        };
        if (dot == std::string::npos || !digits(0, dot) || !digits(dot + 1, text.size())) {
            return false;
        }
        board = static_cast<unsigned>(std::stoul(text.substr(0, dot)));
        port = std::stoi(text.substr(dot + 1));
        return true;
    }

    void ReadBuses(const toml::table& root) {
        for (const toml::table* table : TablesOf(root, "bus")) {
            const Table bus(*table, "[[bus]]", {"name", "ports", "bitrate"});
            ScenarioBus b;
            b.name = bus.String("name");
            if (!IsInterfaceName(b.name)) {
                Fail(LineOf(bus.Need("name")), "a bus is named with 1 to " + std::to_string(MaxBusName) +
                                                   " letters, digits, '_', '-' or '.': its name is its "
                                                   "interface in traces");
            }
            if (BusIndex(b.name)) {
                Fail(LineOf(bus.Need("name")), "a second bus named " + b.name);
            }
            b.bitRate = BitRate(bus, b.bitRate);
            if (const toml::node* ports = bus.Find("ports")) {
                const toml::array* list = ports->as_array();
                if (list == nullptr) {
                    Fail(LineOf(*ports), "'ports' must be a list of ports, as [\"0.1\", \"0.2\"]");
                }
                for (const toml::node& element : *list) {
                    const PortRef ref = PortOf(element);
                    for (const ScenarioBus& other : s_.buses) {
                        for (const PortRef& wired : other.ports) {
                            if (wired == ref) {
                                Fail(LineOf(element),
                                     "port " + PortName(ref) + " is on bus " + other.name + " already");
                            }
                        }
                    }
                    for (const PortRef& wired : b.ports) {
                        if (wired == ref) {
                            Fail(LineOf(element), "port " + PortName(ref) + " is listed twice");
                        }
                    }
                    b.ports.push_back(ref);
                }
            }
            s_.buses.push_back(std::move(b));
        }
        // Without a bus of its own, each board's ports share one bus, as on the bench.
        if (s_.buses.empty()) {
            for (uint32_t n = 0; n < s_.boards.size(); ++n) {
                ScenarioBus b;
                b.name = "b" + std::to_string(n);
                for (int port = 1; port <= s_.boards[n].ports; ++port) {
                    b.ports.push_back(PortRef{n, port});
                }
                s_.buses.push_back(std::move(b));
            }
        }
    }

    std::optional<size_t> BusIndex(const std::string& name) const {
        for (size_t n = 0; n < s_.buses.size(); ++n) {
            if (s_.buses[n].name == name) {
                return n;
            }
        }
        return std::nullopt;
    }

    size_t BusNamed(const toml::node& node) const {
        const std::string name = Table::StringOf(node, "bus");
        const std::optional<size_t> index = BusIndex(name);
        if (!index) {
            Fail(LineOf(node), "no bus named " + name);
        }
        return *index;
    }

    size_t PeerNamed(const toml::node& node) const {
        const std::string name = Table::StringOf(node, "peer");
        for (size_t n = 0; n < s_.peers.size(); ++n) {
            if (s_.peers[n].name == name) {
                return n;
            }
        }
        Fail(LineOf(node), "no peer named " + name);
    }

    void ReadPeers(const toml::table& root) {
        for (const toml::table* table : TablesOf(root, "peer")) {
            const Table peer(*table, "[[peer]]", {"name", "bus", "bitrate", "acknowledge"});
            ScenarioPeer p;
            p.name = peer.String("name");
            if (std::any_of(p.name.begin(), p.name.end(),
                            [](char c) { return static_cast<unsigned char>(c) < ' ' || c == '\x7F'; })) {
                Fail(LineOf(peer.Need("name")), "a peer's name holds no control characters");
            }
            for (const ScenarioPeer& other : s_.peers) {
                if (other.name == p.name) {
                    Fail(LineOf(peer.Need("name")), "a second peer named " + p.name);
                }
            }
            p.bus = BusNamed(peer.Need("bus"));
            p.bitRate = BitRate(peer, s_.buses[p.bus].bitRate);
            p.acknowledges = peer.Bool("acknowledge", true);
            s_.peers.push_back(std::move(p));
        }
    }

    void ReadEvent(const toml::table& table) {
        const Table event(
            table, "[[event]]",
            {"at", "after_frames", "frames_on", "action", "port", "peer", "bus", "id", "extended", "rtr",
             "dlc", "data", "period", "count", "bit", "duration", "rate", "seed"});
        ScenarioEvent e;
        e.line = static_cast<int>(event.Line());
        ReadWhen(event, e);
        const std::string action = event.String("action");
        // What each action takes besides its time.
        std::set<std::string> takes;
        if (action == "send") {
            e.action = ScenarioEvent::Action::Send;
            takes = {"peer", "id", "extended", "rtr", "dlc", "data", "period", "count"};
        } else if (action == "pull" || action == "plug") {
            e.action = action == "pull" ? ScenarioEvent::Action::Pull : ScenarioEvent::Action::Plug;
            takes = {"port"};
        } else if (action == "ack-off" || action == "ack-on") {
            e.action = action == "ack-off" ? ScenarioEvent::Action::AckOff : ScenarioEvent::Action::AckOn;
            takes = {"peer"};
        } else if (action == "corrupt") {
            e.action = ScenarioEvent::Action::Corrupt;
            takes = {"bus", "bit"};
        } else if (action == "dominant") {
            e.action = ScenarioEvent::Action::Dominant;
            takes = {"bus", "duration"};
        } else if (action == "noise") {
            e.action = ScenarioEvent::Action::Noise;
            takes = {"bus", "rate", "seed"};
        } else {
            Fail(LineOf(event.Need("action")),
                 "unknown action '" + action +
                     "': send, pull, plug, ack-off, ack-on, corrupt, dominant or noise");
        }
        for (const char* key : {"port", "peer", "bus", "id", "extended", "rtr", "dlc", "data", "period",
                                "count", "bit", "duration", "rate", "seed"}) {
            if (event.Has(key) && takes.count(key) == 0) {
                Fail(LineOf(*event.Find(key)),
                     "'" + std::string(key) + "' does not go with action " + action);
            }
        }
        if (e.action == ScenarioEvent::Action::Pull || e.action == ScenarioEvent::Action::Plug) {
            e.port = PortOf(event.Need("port"));
            if (!Wired(e.port)) {
                Fail(LineOf(event.Need("port")), "port " + PortName(e.port) + " is on no bus");
            }
        } else if (takes.count("bus") != 0) {
            ReadDisturbance(event, e);
        } else {
            e.peer = PeerNamed(event.Need("peer"));
        }
        if (e.action == ScenarioEvent::Action::Send) {
            ReadFrames(event, e);
        }
        s_.events.push_back(std::move(e));
    }

    bool Wired(const PortRef& port) const {
        for (const ScenarioBus& bus : s_.buses) {
            for (const PortRef& wired : bus.ports) {
                if (wired == port) {
                    return true;
                }
            }
        }
        return false;
    }

    // An event happens at a time or after a number of frames, and no earlier than the
    // event written before it that counts the same way.
    void ReadWhen(const Table& event, ScenarioEvent& e) {
        if (event.Has("at") == event.Has("after_frames")) {
            Fail(event.Line(), "an event needs either 'at' (seconds) or 'after_frames'");
        }
        if (event.Has("at")) {
            if (event.Has("frames_on")) {
                Fail(LineOf(*event.Find("frames_on")), "'frames_on' goes with 'after_frames'");
            }
            e.at = event.Seconds("at");
            if (lastAt_ && *e.at < lastAt_->first) {
                Fail(LineOf(event.Need("at")), "events out of order: this one is due at " +
                                                   SecondsText(*e.at) + ", before the one on line " +
                                                   std::to_string(lastAt_->second) + " (" +
                                                   SecondsText(lastAt_->first) + ")");
            }
            lastAt_ = {*e.at, e.line};
            return;
        }
        e.afterFrames = static_cast<uint64_t>(
            Table::IntegerOf(event.Need("after_frames"), "after_frames", 1, static_cast<int64_t>(MaxCount)));
        e.frameBus = event.Has("frames_on") ? BusNamed(event.Need("frames_on")) : 0;
        auto& last = lastFrames_[e.frameBus];
        if (last.second != 0 && *e.afterFrames < last.first) {
            Fail(LineOf(event.Need("after_frames")),
                 "events out of order: this one is due after " + std::to_string(*e.afterFrames) +
                     " frames on bus " + s_.buses[e.frameBus].name + ", before the one on line " +
                     std::to_string(last.second) + " (" + std::to_string(last.first) + ")");
        }
        last = {*e.afterFrames, e.line};
    }

    void ReadFrames(const Table& event, ScenarioEvent& e) {
        sim::CanFrame& f = e.frame;
        f.extended = event.Bool("extended", false);
        f.rtr = event.Bool("rtr", false);
        const int64_t maxId = f.extended ? MaxExtendedId : MaxStandardId;
        const toml::node& id = event.Need("id");
        const std::string idRange = f.extended ? "0 to 0x1FFFFFFF (extended)" : "0 to 0x7FF (standard)";
        if (const toml::array* ids = id.as_array()) {
            for (const toml::node& element : *ids) {
                e.ids.push_back(static_cast<uint32_t>(IdOf(element, maxId, idRange)));
            }
            if (e.ids.empty()) {
                Fail(LineOf(id), "'id' needs at least one identifier");
            }
        } else {
            e.ids.push_back(static_cast<uint32_t>(IdOf(id, maxId, idRange)));
        }
        f.id = e.ids.front();
        size_t bytes = 0;
        if (const toml::node* data = event.Find("data")) {
            const toml::array* list = data->as_array();
            if (list == nullptr || list->size() > MaxDataBytes) {
                Fail(LineOf(*data), "'data' must be a list of at most 8 bytes, as [0x11, 0x22]");
            }
            if (f.rtr && !list->empty()) {
                Fail(LineOf(*data), "a remote frame carries no data");
            }
            for (const toml::node& byte : *list) {
                f.data[bytes++] = static_cast<uint8_t>(Table::IntegerOf(byte, "data", 0, 255));
            }
        }
        f.dlc =
            static_cast<uint8_t>(event.Integer("dlc", 0, MaxDlc, f.rtr ? 0 : static_cast<int64_t>(bytes)));
        if (!f.rtr && f.dlc < bytes) {
            Fail(LineOf(*event.Find("dlc")), "'dlc' is less than the data bytes given");
        }
        e.count = static_cast<uint64_t>(event.Integer("count", 1, static_cast<int64_t>(MaxCount), 1));
        if (event.Has("period")) {
            e.period = event.Seconds("period");
        }
        if (e.count > 1 && e.period == 0) {
            Fail(event.Line(), "more than one frame needs a 'period' above 0");
        }
    }

    // An error put on a bus's wire: a bit of the next frame inverted, the wire held
    // dominant for a while, or random bit errors from then on.
    void ReadDisturbance(const Table& event, ScenarioEvent& e) const {
        e.bus = BusNamed(event.Need("bus"));
        if (e.action == ScenarioEvent::Action::Corrupt) {
            e.bit = static_cast<uint32_t>(
                Table::IntegerOf(event.Need("bit"), "bit", 0, sim::CanBus::MaxFrameBits - 1));
        } else if (e.action == ScenarioEvent::Action::Dominant) {
            e.duration = event.Seconds("duration");
            if (e.duration == 0) {
                Fail(LineOf(event.Need("duration")), "'duration' must be above 0");
            }
        } else {
            const toml::node& rate = event.Need("rate");
            const std::optional<double> value =
                rate.is_integer() ? std::optional<double>(static_cast<double>(*rate.value_exact<int64_t>()))
                                  : rate.value_exact<double>();
            if (!value || !(*value >= 0 && *value <= 1)) {
                Fail(LineOf(rate), "'rate' must be a probability from 0 to 1");
            }
            e.bitErrorRate = *value;
            e.seed = static_cast<uint64_t>(event.Integer("seed", 0, INT64_MAX, 1));
        }
    }

    static int64_t IdOf(const toml::node& node, int64_t max, const std::string& range) {
        const std::optional<int64_t> value = node.value_exact<int64_t>();
        if (!value || *value < 0 || *value > max) {
            Fail(LineOf(node), "an identifier must be from " + range);
        }
        return *value;
    }

    void ReadEnd(const toml::table& table) {
        const Table end(table, "[end]", {"at", "frames"});
        if (!end.Has("at") && !end.Has("frames")) {
            Fail(end.Line(), "[end] needs 'at' (seconds), 'frames', or both");
        }
        if (end.Has("at")) {
            s_.endAt = end.Seconds("at");
            if (*s_.endAt == 0) {
                Fail(LineOf(end.Need("at")), "'at' in [end] must be above 0");
            }
        }
        if (end.Has("frames")) {
            s_.endAfterFrames = static_cast<uint64_t>(
                Table::IntegerOf(end.Need("frames"), "frames", 1, static_cast<int64_t>(MaxCount)));
        }
    }

    // An event due after the end would never play: the file says something it does not do.
    void CheckEventsBeforeEnd(uint32_t endLine) const {
        if (!s_.endAt) {
            return;
        }
        for (const ScenarioEvent& e : s_.events) {
            if (e.at && *e.at > *s_.endAt) {
                Fail(static_cast<uint32_t>(e.line),
                     "this event is due at " + SecondsText(*e.at) + ", after the [end] on line " +
                         std::to_string(endLine) + " (" + SecondsText(*s_.endAt) + "): it would never play");
            }
        }
    }

    Scenario& s_;
    std::optional<std::pair<sim::Nanos, int>> lastAt_;
    std::map<size_t, std::pair<uint64_t, int>> lastFrames_;  // per bus
};

}  // namespace

std::string PortName(const PortRef& port) {
    return std::to_string(port.board) + "." + std::to_string(port.port);
}

std::optional<Scenario> ParseScenario(std::string_view text, const std::string& source, std::string& error) {
    Scenario scenario;
    scenario.source = source;
    try {
        const toml::table root = toml::parse(text, source);
        Reader(scenario).Read(root);
    } catch (const toml::parse_error& e) {
        error = source + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return std::nullopt;
    } catch (const Fault& fault) {
        error = source + ":" + std::to_string(fault.line) + ": " + fault.what;
        return std::nullopt;
    }
    return scenario;
}

std::optional<Scenario> ReadScenario(const std::string& path, std::string& error) {
    // A directory would read as an empty file, and a device such as /dev/zero never ends.
    InputKind kind = InputKind::Regular;
    if (!CheckInput(path, kind, error, "a scenario file")) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::optional<Scenario> scenario = ParseScenario(text.str(), path, error);
    if (scenario && !scenario->client.empty() && scenario->client != "rxtest" &&
        scenario->client != "monitor" && scenario->client.front() != '/') {
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            scenario->client = path.substr(0, slash + 1) + scenario->client;
        }
    }
    return scenario;
}

}  // namespace vornsim
