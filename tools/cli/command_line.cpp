// The runner's command line, read with CLI11. Every option is one statement in the
// Describe function of its group: its name, value, range, help text and field; the
// combinations that make no sense are refused in Refuse() below them.
#include "tools/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/bit_timing.h"
#include "driver/board_table.h"
#include "sim/io/slcan.h"
#include "tools/clients/monitor_client.h"
#include "tools/links/bus_tools.h"
#include "tools/units/units.h"

#ifndef VORNCAN_VERSION
// A definition given before this point, for instance on the compiler's command line, takes
// precedence. Without one VersionText() yields "vorncan-sim unknown" and the build still succeeds.
#define VORNCAN_VERSION "unknown"
#endif

namespace vornsim {
namespace {

constexpr char ProgramName[] = "vorncan-sim";
// Nine decimals are exactly whole nanoseconds. ParseSeconds() pads a shorter fraction to this many
// digits and refuses a longer one, so no digit the user typed is dropped in silence.
constexpr size_t MaxFractionDigits = 9;
constexpr size_t HelpWidth = 80;
// Descriptions start at this column and are wrapped to what remains of the line, 80 - 23 = 57
// characters. The constructor of HelpFormat and its make_option_desc() must both use this value,
// or the wrapped lines would not end at HelpWidth.
constexpr size_t HelpColumn = 23;

// Bounds that keep every run finite and its virtual clock well inside 64 bits: the
// default run makes some 175 million register accesses, 17,500 s of virtual time at
// the highest read cost.
constexpr uint64_t MaxPullFrames = 100'000'000;
// One day of 86,400 s, the upper end for --pull-at, --duration, --slcan-for and both sides of
// --plot-range. A new time option should pass its own maximum to Seconds() if a day does not suit
// it.
constexpr sim::Nanos MaxSeconds = 86'400 * NanosPerSecond;
constexpr uint64_t MaxAccessCost = 100'000;
constexpr uint64_t MaxRunFrames = 1'000'000'000;
// The replay's play options: canplayer has no speed factor; the bounds keep a run finite.
constexpr uint64_t MaxReplaySpeed = 1000;
constexpr uint64_t MaxReplayGapMs = 60'000;
constexpr uint64_t MaxReplayLoops = 1'000'000;
// The start of 2100, well inside the 64-bit nanosecond stamps of the traces.
constexpr sim::Nanos MaxTraceStart = 4'102'444'800 * NanosPerSecond;
// rxtest waits for a send with 5000 status reads; below this cost they end before a
// frame at 1 Mbit/s can (up to 160 bits with stuffing), so every send would fail.
// At 0 virtual time would not move at all while a program polls.
constexpr uint64_t MinReadCost = 40;

const char Description[] =
    "Plays the real-time machine: starts the VORN-CAN library (VORNCAN_RTX) on a simulated machine, then "
    "the receive test program rxtest against it. The RTX console goes to stdout exactly as the programs "
    "print it; a summary of the run goes to stderr. With no option: one 2-port board whose ports share one "
    "bus; the cable of port 1 is pulled after 10000 frames, so rxtest's sends start to fail and it ends as "
    "on the bench. Options take their value as --opt=VALUE or --opt VALUE.";

// Each newline here ends a paragraph for Wrap(), and the second one in a row makes the blank line
// before the exit statuses. The breaks between the string pieces mean nothing, since Wrap() lays
// the words out again.
const char Footer[] =
    "A file that cannot be read or written, or a log without a good line, ends the runner with status 2 "
    "before the run; a trace that fails while it is written makes the status 1.\n"
    "\n"
    "Exit status: 0 when the client program (rxtest, the monitor or a client image) ran and ended with "
    "exit code 0 or was stopped by --duration or --frames, 1 when it did not start or ended otherwise, 2 "
    "for a bad command line, 130 or 143 when SIGINT or SIGTERM stopped the run, 141 when the reader of "
    "stdout or stderr went away (a pipe into head) and the run was stopped for it.";

// Breaks `text` into lines of at most `width` characters at spaces; a newline in the
// text starts a new paragraph.
std::string Wrap(const std::string& text, size_t width) {
    // Each paragraph is read word by word, so runs of spaces shrink to one and leading or trailing
    // spaces vanish. With a width of 10, "one two three" gives "one two" (7 characters) and then
    // "three", as 7 + 1 + 5 = 13 would pass the width.
    std::string out;
    std::istringstream paragraphs(text);
    std::string paragraph;
    bool firstParagraph = true;
    while (std::getline(paragraphs, paragraph)) {
        // The newline goes in front of every paragraph but the first, so the result has no newline
        // at its end and the callers add their own. An empty paragraph adds only this newline,
        // which shows as a blank line.
        if (!firstParagraph) {
            out += '\n';
        }
        firstParagraph = false;
        std::istringstream words(paragraph);
        std::string word;
        size_t column = 0;
        while (words >> word) {
            // The 1 counts the space that would join the word to the line. A word longer than the
            // width is never cut: at column 0 both branches are passed over and the word stands
            // whole on a line that is too long.
            if (column > 0 && column + 1 + word.size() > width) {
                out += '\n';
                column = 0;
            } else if (column > 0) {
                out += ' ';
                ++column;
            }
            out += word;
            column += word.size();
        }
    }
    return out;
}

// The help in the runner's own layout: --opt=VALUE, descriptions wrapped to the width.
class HelpFormat final : public CLI::Formatter {
  public:
    HelpFormat() { column_width(HelpColumn); }

    // The usage line leads, then the description, then the groups.
    std::string make_usage(const CLI::App* /*app*/, std::string /*name*/) const override { return ""; }
    std::string make_description(const CLI::App* app) const override {
        // CLI11 prints the description ahead of the usage, so the usage line is built into the
        // description here and make_usage() returns nothing. The text comes from
        // app.description(), which Describe() has to set before help is asked for.
        return std::string("Usage: ") + ProgramName + " [option...]\n\n" +
               Wrap(app->get_description(), HelpWidth) + "\n\n";
    }
    // CLI11 calls this once for each group name that has options to show, in the order the groups
    // were first used. Options added by several Describe functions under one group name therefore
    // share a single heading.
    std::string make_group(std::string group, bool positional,
                           std::vector<const CLI::Option*> opts) const override {
        std::string out = group + ":\n";
        for (const CLI::Option* opt : opts) {
            out += make_option(opt, positional);
        }
        return out;
    }
    std::string make_footer(const CLI::App* app) const override {
        return Wrap(app->get_footer(), HelpWidth) + "\n";
    }
    // Short names are each followed by a comma and the long name closes the list, as in "-h,
    // --help". Nothing separates two long names, so an option must be declared with one long name
    // at most.
    std::string make_option_name(const CLI::Option* opt, bool /*positional*/) const override {
        std::string names;
        for (const std::string& name : opt->get_snames()) {
            names += "-" + name + ", ";
        }
        for (const std::string& name : opt->get_lnames()) {
            names += "--" + name;
        }
        return names;
    }
    // An option without a type name, such as a flag, shows its bare name; the others show as
    // --opt=VALUE. The type name comes from type_name(), which the helpers below set from their
    // `value` or from the list of words.
    std::string make_option_opts(const CLI::Option* opt) const override {
        return opt->get_type_name().empty() ? "" : "=" + opt->get_type_name();
    }
    std::string make_option_desc(const CLI::Option* opt) const override {
        return Wrap(opt->get_description(), HelpWidth - HelpColumn);
    }
};

// Only digits pass, so the signs and leading spaces that std::stoull would take are refused. The
// limit of 19 digits keeps std::stoull from throwing: the largest such number,
// 9,999,999,999,999,999,999, is still below 2^64. On failure `value` is left as it was.
bool ParseDecimal(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoull(text);
    return true;
}

// Seconds with up to nine decimals, as nanoseconds, at most `max`.
bool ParseSeconds(const std::string& text, sim::Nanos max, sim::Nanos& ns) {
    // The text is split at the first point and both halves must be plain digits, so "1." and ".5"
    // are refused, and a second point fails as a non-digit in the fraction. A text without a point
    // gets the fraction "0".
    const size_t dot = text.find('.');
    const std::string fraction = dot == std::string::npos ? "0" : text.substr(dot + 1);
    uint64_t whole = 0;
    uint64_t part = 0;
    // The whole seconds are compared with the maximum before they are multiplied below, so a
    // 19-digit number is refused here and cannot overflow the 64-bit product.
    if (!ParseDecimal(text.substr(0, dot), whole) || !ParseDecimal(fraction, part) ||
        fraction.size() > MaxFractionDigits || whole > max / NanosPerSecond) {
        return false;
    }
    // The digits after the point are scaled to nanoseconds by the zeros they lack. For "1.5", part
    // starts as 5 and is multiplied by ten eight times to 500,000,000, and the result is
    // 1,500,000,000 ns.
    for (size_t n = fraction.size(); n < MaxFractionDigits; ++n) {
        part *= 10;
    }
    ns = whole * NanosPerSecond + part;
    // The check above covers only whole seconds, so a fraction can still pass the maximum: with
    // 86,400 s allowed, "86400.5" fails here. `ns` has been written by then, so a caller may use
    // it only after a return of true or for text that was checked before.
    return ns <= max;
}

// "FROM:TO" in seconds, either side may be empty; FROM before TO.
bool ParsePlotRange(const std::string& text, PlotRange& range) {
    // The split is at the first colon; a second one ends up in the right half and fails there as a
    // non-digit. "1.5:3" gives 1,500,000,000 and 3,000,000,000 ns, and ":" is accepted with
    // neither side set.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    // An empty side succeeds without touching its optional, so the range passed in must be a fresh
    // one for "left out" to read as unset. When the right side fails, the left one may already be
    // stored, so a refused range must be thrown away.
    const auto side = [](const std::string& part, std::optional<uint64_t>& out) {
        sim::Nanos ns = 0;
        if (part.empty()) {
            return true;
        }
        if (!ParseSeconds(part, MaxSeconds, ns)) {
            return false;
        }
        out = ns;
        return true;
    };
    // The order comes last and is tested only when both sides are present. Equal ends such as
    // "2:2" are refused too, because the comparison is strict.
    return side(text.substr(0, colon), range.from) && side(text.substr(colon + 1), range.to) &&
           (!range.from || !range.to || *range.from < *range.to);
}

std::string Range(uint64_t min, uint64_t max) {
    return std::to_string(min) + " to " + std::to_string(max);
}

// A value CLI11 checks before it is stored; the message follows the option's name.
CLI::Validator Check(std::function<bool(const std::string&)> good, std::function<std::string()> expected) {
    // CLI11 takes an empty string from a validator as accepted and anything else as the error
    // text. `expected` is a function, so its message is built only when a value is refused. The
    // empty description at the end matters for the help: CLI11 would append a validator's
    // description to the type name that make_option_opts() prints.
    return CLI::Validator(
        [good = std::move(good), expected = std::move(expected)](std::string& text) {
            return good(text) ? std::string() : "'" + text + "' is not " + expected();
        },
        "");
}

CLI::Option* Number(CLI::App& app, const std::string& name, const std::string& value, uint64_t min,
                    uint64_t max, std::function<void(uint64_t)> set, const std::string& help) {
    // The option is declared as a string, not as a number, so that ParseDecimal() alone decides
    // what counts as a number. The same text is then parsed twice, once by this check and once by
    // the setter.
    const auto good = [min, max](const std::string& text) {
        uint64_t n = 0;
        return ParseDecimal(text, n) && n >= min && n <= max;
    };
    return app
        .add_option_function<std::string>(
            name,
            [set = std::move(set)](const std::string& text) {
                // CLI11 runs the check before this callback, so the parse cannot fail here and its
                // result is not looked at. Were the check removed, bad text would reach `set` as
                // 0.
                uint64_t n = 0;
                ParseDecimal(text, n);
                set(n);
            },
            help)
        ->type_name(value)
        ->check(Check(good, [min, max] { return "a whole number from " + Range(min, max); }));
}

// With `aboveZero`, 0 is refused: a bound of no time would mean no bound.
CLI::Option* Seconds(CLI::App& app, const std::string& name, sim::Nanos max,
                     std::function<void(sim::Nanos)> set, const std::string& help, bool aboveZero = false) {
    // Works as Number() does, with the same check before the setter. Of the options declared with
    // this helper only --duration passes aboveZero, because a runFor of 0 is what Refuse() reads
    // as a run without a time bound.
    const auto good = [max, aboveZero](const std::string& text) {
        sim::Nanos ns = 0;
        return ParseSeconds(text, max, ns) && (!aboveZero || ns > 0);
    };
    return app
        .add_option_function<std::string>(
            name,
            [max, set = std::move(set)](const std::string& text) {
                sim::Nanos ns = 0;
                ParseSeconds(text, max, ns);
                set(ns);
            },
            help)
        ->type_name("SECONDS")
        ->check(Check(good, [max, aboveZero] {
            return std::string("a time in seconds ") + (aboveZero ? "above 0 and up to " : "from 0 to ") +
                   SecondsText(max) + ", 9 decimals at most";
        }));
}

// One of a fixed set of words; the value's name in the help lists them.
CLI::Option* Choice(CLI::App& app, const std::string& name,
                    std::vector<std::pair<std::string, std::function<void()>>> choices,
                    const std::string& help) {
    // The words are joined by bars, as in "1|2|4", and the string serves twice, as the type name
    // in the help and in the error text. A caller that replaces the type name afterwards still
    // gets the full list in the error.
    std::string names;
    for (const auto& choice : choices) {
        names += (names.empty() ? "" : "|") + choice.first;
    }
    // The check and the setter both outlive this call, and std::function may copy them, so they
    // share one table through a shared pointer and do not hold a reference to the parameter.
    auto known = std::make_shared<decltype(choices)>(std::move(choices));
    const auto good = [known](const std::string& text) {
        for (const auto& choice : *known) {
            if (choice.first == text) {
                return true;
            }
        }
        return false;
    };
    return app
        .add_option_function<std::string>(
            name,
            [known](const std::string& text) {
                // The function paired with the matching word does the storing. The check has
                // already refused unknown words, so one entry matches, provided that the words of
                // a table differ from each other.
                for (const auto& choice : *known) {
                    if (choice.first == text) {
                        choice.second();
                    }
                }
            },
            help)
        ->type_name(names)
        ->check(Check(good, [names] { return "one of " + names; }));
}

// The bit rates a port takes, by their kbit/s, each choice handing its rate to set.
std::vector<std::pair<std::string, std::function<void()>>> RateChoices(
    const std::function<void(uint32_t)>& set) {
    // The words follow from the library's own table, so a row added there is offered here as well.
    // A row of 500,000 bit/s becomes the word "500", and choosing it calls set(500000). `set` and
    // `rate` are captured by value because the caller's function object is a temporary that is
    // gone before parsing starts.
    std::vector<std::pair<std::string, std::function<void()>>> rates;
    for (const vorncan::BaudRow& row : vorncan::BaudTable) {
        const uint32_t rate = row.bitRate;
        rates.emplace_back(std::to_string(rate / 1000), [set, rate] { set(rate); });
    }
    return rates;
}

CLI::Option* Text(CLI::App& app, const std::string& name, const std::string& value, std::string& field,
                  const std::string& help) {
    // CLI11 stores the value straight into `field`, which must therefore outlive the parse. Text
    // that starts with two dashes is refused, so "--trace --pcap=x" does not create a file of that
    // name, while a single "-" passes, as --trace needs for stdout. Empty text is refused because
    // an empty field is read as an option not given.
    return app.add_option(name, field, help)
        ->type_name(value)
        ->check(Check([](const std::string& text) { return !text.empty() && text.rfind("--", 0) != 0; },
                      [] { return std::string("a name (one that starts with -- is written ./--NAME)"); }));
}

CLI::Option* Flag(CLI::App& app, const std::string& name, std::function<void()> set,
                  const std::string& help) {
    // Without disable_flag_override() CLI11 would accept a value as in --real-time=false. With it,
    // a value raises ArgumentMismatch, which ParseCommandLine() turns into a message of its own.
    return app.add_flag_callback(name, std::move(set), help)->disable_flag_override();
}

// The options given on the command line, for the combinations checked after parsing.
struct Given {
    CLI::Option* boards;
    CLI::Option* ports;
    CLI::Option* bridge;
    // --pull-after, --pull-at and --no-pull, held together because a scenario excludes them all,
    // Refuse() tests them all, and giving one of them keeps a client image's cable from being left
    // in by default.
    std::vector<CLI::Option*> pull;
    CLI::Option* peerRate;
    CLI::Option* monitorRate;
    CLI::Option* replayMap;
    CLI::Option* replay;
    CLI::Option* replayStart;
    CLI::Option* slcan;
    CLI::Option* client;
    CLI::Option* irq;
    CLI::Option* imageDir;
    CLI::Option* images;
    CLI::Option* scenario;
};

// Where the boards sit and what they are.
void DescribeBoards(CLI::App& app, RunnerOptions& o, Given& given) {
    // A fresh RunnerOptions is read only for the defaults quoted in the help, so the text follows
    // when an initial value changes. The other Describe functions with such a local do the same.
    const RunnerOptions defaults;
    // The group set here applies to options added after it, so this call has to stand before the
    // first option of the group, and each Describe function has to make one or its options land
    // under the previous heading.
    app.option_defaults()->group("Board layout");
    given.boards = Number(
        app, "--boards", "N", 0, vorncan::MaxBoards,
        [&o](uint64_t n) { o.boards = static_cast<uint32_t>(n); },
        "boards in PCI slots 0..N-1 of bus 0, " + Range(0, vorncan::MaxBoards) + " (default " +
            std::to_string(defaults.boards) +
            "); with 0 the library prints its message and rxtest is not started");
    given.ports =
        Choice(app, "--ports",
               {{"1", [&o] { o.ports = 1; }}, {"2", [&o] { o.ports = 2; }}, {"4", [&o] { o.ports = 4; }}},
               "ports per board (default " + std::to_string(defaults.ports) +
                   "); the ports of a board share one bus of their own");
    // The words are the hexadecimal digits of the stored number, so "9050" sets 0x9050 and not the
    // decimal 9050. They go through Choice() because Number() reads decimal digits only.
    given.bridge = Choice(app, "--bridge",
                          {{"9050", [&o] { o.bridge = 0x9050; }}, {"9030", [&o] { o.bridge = 0x9030; }}},
                          "the boards' PCI bridge (default 9050)");
}

// When board 0's port 1 loses its cable.
void DescribeCable(CLI::App& app, RunnerOptions& o, Given& given) {
    const RunnerOptions defaults;
    app.option_defaults()->group("Cable of board 0's port 1");
    // The setter writes the rule together with its count, as --pull-at does with its time. Neither
    // value has a meaning unless `pull` names the matching rule, so the two must be changed as a
    // pair.
    CLI::Option* pullAfter = Number(
        app, "--pull-after", "N", 0, MaxPullFrames,
        [&o](uint64_t n) {
            o.pull = PullRule::AfterFrames;
            o.pullAfterFrames = n;
        },
        "pull it after N frames on its bus, " + Range(0, MaxPullFrames) + " (default " +
            std::to_string(defaults.pullAfterFrames) +
            "; 0: pull it before the run, so no send ever succeeds)");
    CLI::Option* pullAt = Seconds(
        app, "--pull-at", MaxSeconds,
        [&o](sim::Nanos ns) {
            o.pull = PullRule::AtTime;
            o.pullAt = ns;
        },
        "pull it at this virtual time instead (at the first machine event at or after it), up to " +
            SecondsText(MaxSeconds));
    CLI::Option* noPull = Flag(
        app, "--no-pull", [&o] { o.pull = PullRule::Never; },
        "never pull it: rxtest then runs until interrupted or a bound below ends the run");
    // CLI11 applies an exclusion in both directions, so these two statements cover the three
    // possible pairs. Each of the options writes o.pull, and without the exclusions two of them
    // together would leave the result to the order in which the setters run.
    pullAfter->excludes(pullAt)->excludes(noPull);
    pullAt->excludes(noPull);
    given.pull = {pullAfter, pullAt, noPull};
}

// The bounds that end a run.
void DescribeLength(CLI::App& app, RunnerOptions& o) {
    app.option_defaults()->group("Length of the run");
    Seconds(
        app, "--duration", MaxSeconds, [&o](sim::Nanos ns) { o.runFor = ns; },
        "stop the run after SECONDS of virtual time, above 0 and up to " + SecondsText(MaxSeconds) +
            " (default: when the client program ends)",
        true);
    // The range starts at 1 because a runFrames of 0 stands for no bound, which is how Refuse()
    // reads it. --duration and --frames do not exclude each other and may be given together.
    Number(
        app, "--frames", "N", 1, MaxRunFrames, [&o](uint64_t n) { o.runFrames = n; },
        "stop the run after N frames on the buses, " + Range(1, MaxRunFrames) +
            ". A run without a pull or a bound goes on, and its traces grow, until it is interrupted; "
            "Ctrl-C (SIGINT) or SIGTERM stops it cleanly: traces complete, the summary printed, exit status "
            "130 or 143");
}

// The bit rate of board 0's port 2.
void DescribePeer(CLI::App& app, RunnerOptions& o, Given& given) {
    app.option_defaults()->group("Peer");
    given.peerRate = Choice(app, "--peer-rate", RateChoices([&o](uint32_t rate) { o.peerRate = rate; }),
                            "board 0's port 2 runs at this bit rate in kbit/s whatever it is configured to "
                            "(default: as configured, 1000)");
    // The name replaces the list of rates that Choice() put there, which keeps the option's name
    // short in the help column. A wrong value is still answered with the whole list.
    given.peerRate->type_name("KBITS");
}

// The simulated machine: access costs, interrupt delivery, pacing, the images.
void DescribeMachine(CLI::App& app, RunnerOptions& o, Given& given) {
    const RunnerOptions defaults;
    app.option_defaults()->group("Machine");
    Number(
        app, "--read-cost", "NS", MinReadCost, MaxAccessCost, [&o](uint64_t n) { o.readCost = n; },
        "virtual time of one register read, " + Range(MinReadCost, MaxAccessCost) + " (default " +
            std::to_string(defaults.readCost) + ")");
    Number(
        app, "--write-cost", "NS", 0, MaxAccessCost, [&o](uint64_t n) { o.writeCost = n; },
        "virtual time of one register write, " + Range(0, MaxAccessCost) + " (default " +
            std::to_string(defaults.writeCost) + ")");
    given.irq =
        Choice(app, "--irq",
               {{"inline", [&o] { o.delivery = sim::InterruptDelivery::Inline; }},
                {"thread", [&o] { o.delivery = sim::InterruptDelivery::Thread; }}},
               "interrupt delivery: inline at the access or bus event that raises the line (default; the "
               "only repeatable delivery: the same options give the same run), or on a real interrupt thread "
               "(not repeatable: the host's scheduler decides where the routine's register accesses fall "
               "among the client's, so times, losses and counts differ from run to run); with --images, "
               "the emulated processor takes the routine at the first instruction block after the line is "
               "asserted, or with thread at one drawn at random among the next 64");
    Flag(
        app, "--real-time", [&o] { o.realTime = true; },
        "pace virtual time to the wall clock (the default run then takes about 90 s)");
    given.imageDir = Text(app, "--image-dir", "DIR", o.imageDir,
                          "where VORNCAN_RTX.so and rxtest.so are (default: the runner's own directory)");
}

// The real-target images on the emulated processor.
void DescribeRealTarget(CLI::App& app, RunnerOptions& o, Given& given) {
    app.option_defaults()->group("Real target");
    given.images = Text(app, "--images", "rtss|DIR", o.images,
                        "run the real-target images VORNCAN_RTX.rtss and rxtest.rtss, the 32-bit PE files "
                        "that ship, on an emulated i686 in place of the host images: rtss for those of "
                        "the rtss build (build/<preset>/rtss-images/bin, else build/rtss/bin), or the "
                        "directory that holds them; a --client=PATH is then a PE image too; interrupts "
                        "are taken between the emulated processor's instructions");
    // Both options say where the programs come from, so only one may be given. given.imageDir is
    // filled by DescribeMachine(), which therefore has to run before this function.
    given.images->excludes(given.imageDir);
}

// The scenario file, which takes over the layout, the pull and the peer.
void DescribeScenario(CLI::App& app, CommandLine& line, Given& given) {
    app.option_defaults()->group("Scenario");
    // Parsing stores only the file's name. ParseCommandLine() reads the file afterwards, so a
    // wrong option is reported before the scenario is opened.
    given.scenario = Text(app, "--scenario", "FILE", line.scenario,
                          "lay out the machine and play a timeline on its buses as the TOML file FILE says "
                          "(see the README): boards, buses and the ports they join, peers and their bit "
                          "rates, frames sent, cables pulled and plugged, acknowledgement switched off and "
                          "on, and when the run ends; the board layout, --pull and --peer-rate options are "
                          "then the file's to set. A file with a fault is refused with its line, and "
                          "nothing runs");
    // These pointers and the pull options below were filled by DescribeBoards(), DescribeCable()
    // and DescribePeer(), so this function must come after them. The exclusions also let
    // ParseCommandLine() set the pull rule for a scenario without overriding something the user
    // typed.
    for (CLI::Option* opt : {given.boards, given.ports, given.bridge, given.peerRate}) {
        opt->excludes(given.scenario);
    }
    for (CLI::Option* opt : given.pull) {
        opt->excludes(given.scenario);
    }
}

// The traces of every bus and their start.
void DescribeTraces(CLI::App& app, BusToolOptions& t) {
    app.option_defaults()->group("Outside CAN tools");
    CLI::Option* trace = Text(
        app, "--trace", "FILE", t.trace,
        "write every frame of every bus to FILE as a candump log as the run goes: each stamped with the "
        "virtual time its frame ended from the --trace-start, the bus name (b0, b1, ...) as the "
        "interface, unacknowledged attempts and other bus errors as error frames; - writes it to stdout, "
        "each line as its frame ends, among the console's lines");
    Text(app, "--pcap", "FILE", t.pcap,
         "the same as a pcapng capture of SocketCAN frames (link type 227), one interface per bus named as "
         "in the log, for Wireshark and tshark; each packet's comment names who sent it (port 0.1, peer "
         "NAME, replay, slcan) and its flags give its direction");
    Flag(
        app, "--trace-direction", [&t] { t.traceDirection = true; },
        "end each line of the --trace log with its direction, as candump -l -x does: T for a frame or "
        "attempt "
        "a VORN-CAN port sent, R for the others (peers, the replay, slcan, state changes); log2asc and "
        "python-can read it")
        ->needs(trace);
    app.add_option_function<std::string>(
           "--trace-start",
           [&t](const std::string& text) {
               sim::Nanos ns = 0;
               // The word "now" leaves traceStart untouched, so the field still shows that no
               // fixed time was asked for. For other text the parse is repeated in the condition
               // and the field is written only when it succeeds.
               if (text != "now" && ParseSeconds(text, MaxTraceStart, ns)) {
                   t.traceStart = ns;
               }
           },
           "the time at the start of the run for the traces and the monitor's candump lines: now "
           "(default), the wall clock, so tools show the date of the run; or SECONDS since 1970 (up to " +
               SecondsText(MaxTraceStart) +
               "), for traces that must come out the same byte for byte on every run, 0 for times "
               "counted from the start")
        ->type_name("now|SECONDS")
        ->check(Check(
            [](const std::string& text) {
                sim::Nanos ns = 0;
                return text == "now" || ParseSeconds(text, MaxTraceStart, ns);
            },
            [] { return "now or a time in seconds from 0 to " + SecondsText(MaxTraceStart); }));
}

// The replay of a candump log.
void DescribeReplay(CLI::App& app, BusToolOptions& t, Given& given) {
    // The group carries the same name as in DescribeTraces(), and DescribeSlcan() and
    // DescribeClient() repeat it too, so the help gathers all their options under one heading. The
    // spelling must be identical in all four places.
    app.option_defaults()->group("Outside CAN tools");
    given.replay =
        Text(app, "--replay", "FILE", t.replay,
             "play the candump log FILE (a regular file or a pipe) onto board 0's bus, each frame at its "
             "time after the log's first line counted from the start of the run, at the bit rate of board "
             "0's controllers; bad lines are reported with their number and skipped; a gap longer than 60 s "
             "between two lines is shortened to 60 s, and a log spanning more than " +
                 SecondsText(MaxSeconds) +
                 " after that is refused; the replay gives up only when its frame has waited 1 s of virtual "
                 "time while none of its frames got on the bus; frames not sent make the exit status 1");
    // needs() makes CLI11 refuse this flag when --replay is absent. The dependency runs one way,
    // so --replay may be given alone; the other replay options are tied to it in the same manner.
    Flag(
        app, "--allow-drops", [&t] { t.allowDrops = true; },
        "frames of the replay that were not sent do not change the exit status")
        ->needs(given.replay);
}

// The slcan gateways, and a replay that starts when a channel opens.
void DescribeSlcan(CLI::App& app, BusToolOptions& t, Given& given) {
    app.option_defaults()->group("Outside CAN tools");
    given.slcan =
        app.add_option_function<std::vector<std::string>>(
               "--slcan",
               [&t](const std::vector<std::string>& values) {
                   t.slcan = true;
                   // An option given without a value may arrive as an empty list, and one empty
                   // string then takes its place, so slcanBuses has at least one entry whenever
                   // slcan is true.
                   for (const std::string& value : values.empty() ? std::vector<std::string>{""} : values) {
                       // The first colon ends the bus name, so a path may contain colons itself.
                       // "b1:/tmp/can" gives the bus "b1" and the path "/tmp/can"; "b1" alone
                       // gives an empty path, and ":/tmp/can" an empty bus name.
                       const size_t colon = value.find(':');
                       t.slcanBuses.push_back({value.substr(0, colon),
                                               colon == std::string::npos ? "" : value.substr(colon + 1)});
                   }
               },
               "serve a bus as an slcan adapter on a pseudo-terminal, whose path goes to stderr: BUS by its "
               "name (b0, b1, ..., or a scenario's; default: the first bus, board 0's), and with :PATH also "
               "at PATH, a symbolic link to the terminal made for the run (a file there that is not a link "
               "stays, and the run does not start). Give it once for each bus to serve. The run is paced to "
               "the wall clock. A terminal serves one program after another: closing it leaves the adapter "
               "as it is (its channel open, what it receives meanwhile lost to the host and counted), and "
               "the run goes on until --slcan-for, --slcan-once or Ctrl-C (SIGINT) or SIGTERM ends it")
            ->expected(0, 1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->type_name("[BUS[:PATH]]")
            ->check(Check([](const std::string& text) { return text.rfind("--", 0) != 0; },
                          [] { return std::string("a bus name"); }));
    Seconds(
        app, "--slcan-for", MaxSeconds, [&t](sim::Nanos ns) { t.slcanFor = ns; },
        "end the slcan session after SECONDS of wall time at most, up to " + SecondsText(MaxSeconds))
        ->needs(given.slcan);
    const std::string baudHelp = "the baud rate of the serial line from each adapter to its program, " +
                                 Range(sim::SlcanPort::MinLineBaud, sim::SlcanPort::MaxLineBaud) +
                                 " (default " + std::to_string(sim::SlcanPort::DefaultLineBaud) +
                                 ", which carries a fully loaded 1 Mbit/s bus); 10 bits a byte. Received "
                                 "frames wait for the line in a queue of " +
                                 std::to_string(sim::SlcanPort::MaxHostQueue) +
                                 "; a frame that finds it full is lost and sets status flag 0x08";
    Number(
        app, "--slcan-baud", "BAUD", sim::SlcanPort::MinLineBaud, sim::SlcanPort::MaxLineBaud,
        [&t](uint64_t n) { t.slcanBaud = n; }, baudHelp)
        ->needs(given.slcan);
    Flag(
        app, "--slcan-once", [&t] { t.slcanOnce = true; },
        "each terminal serves one program: the run ends once every terminal has been opened and closed "
        "again (or at --slcan-for)")
        ->needs(given.slcan);
    Choice(app, "--slcan-flow",
           {{"refuse", [&t] { t.slcanBlock = false; }}, {"block", [&t] { t.slcanBlock = true; }}},
           "what a frame from the program meets when the adapter's queue of 32 frames is full: block (the "
           "default) holds the terminal until the queue has room, as a serial line with flow control does, "
           "so the program's writes wait and no frame is refused, whether or not the program reads the "
           "answers (python-can does not); refuse answers BELL, as an adapter without flow control does, "
           "for a program that takes BELL as the frame refused; the summary counts the refused frames")
        ->needs(given.slcan);
    given.replayStart =
        Choice(app, "--replay-start",
               {{"run", [&t] { t.replayOnOpen = false; }}, {"open", [&t] { t.replayOnOpen = true; }}},
               "when the replay's times start: run (default), at the start of the run; open, when a program "
               "first opens the channel (O or L) of the slcan gateway on the replay's bus, so that a reader "
               "started first misses nothing (a later O leaves the replay going as it is)")
            ->needs(given.replay);
    app.add_option_function<std::string>(
           "--replay-speed",
           [&t](const std::string& text) {
               // The factor is read with the parser for seconds, which yields a fixed-point number
               // with nine decimals: "0.5" becomes 500,000,000 and "2" becomes 2,000,000,000. This
               // allows factors below 1 without floating point. A factor of 0 passes the parser
               // and is refused by the separate test.
               sim::Nanos ns = 0;
               if (ParseSeconds(text, MaxReplaySpeed * NanosPerUnitSpeed, ns) && ns > 0) {
                   t.replayPlay.speed = ns;
               }
           },
           "play the log FACTOR times as fast as its times say (0.5: at half speed), in virtual time, above "
           "0 "
           "and up to " +
               std::to_string(MaxReplaySpeed))
        ->type_name("FACTOR")
        ->check(Check(
            [](const std::string& text) {
                sim::Nanos ns = 0;
                return ParseSeconds(text, MaxReplaySpeed * NanosPerUnitSpeed, ns) && ns > 0;
            },
            [] { return "a factor above 0 and up to " + std::to_string(MaxReplaySpeed); }))
        ->needs(given.replay);
    Number(
        app, "--replay-gap", "MS", 0, MaxReplayGapMs,
        [&t](uint64_t ms) { t.replayPlay.gap = ms * 1'000'000; },
        "ignore the log's times: each frame goes MS milliseconds after the one before it, " +
            Range(0, MaxReplayGapMs) + " (canplayer's -t -g MS)")
        ->needs(given.replay)
        ->excludes("--replay-speed");
    Number(
        app, "--replay-loop", "N", 1, MaxReplayLoops,
        [&t](uint64_t n) { t.replayPlay.loops = static_cast<uint32_t>(n); },
        "play the log N times, " + Range(1, MaxReplayLoops) +
            ", each pass starting where the last one ended (a regular file only; canplayer's -l N)")
        ->needs(given.replay);
    given.replayMap =
        app.add_option_function<std::vector<std::string>>(
               "--replay-map",
               [&t](const std::vector<std::string>& values) {
                   // Each value adds one interface, but the bus is a single field in which the
                   // last value stays. "b0=can0" with "b0=can1" gives the bus b0 and both
                   // interfaces. With "b0=can0" and "b1=can1" the field ends as b1, and Refuse()
                   // compares every value with it to find the difference.
                   for (const std::string& value : values) {
                       const size_t equals = value.find('=');
                       t.replayBus = value.substr(0, equals);
                       t.replayPlay.interfaces.push_back(value.substr(equals + 1));
                   }
               },
               "play the log's lines of interface IFACE onto the bus BUS (b0, b1, ..., or a scenario's), as "
               "canplayer's BUS=IFACE assignments do; give it once for each interface to play. Lines of "
               "the other interfaces are not played, and counted. One bus per run (default: every line onto "
               "board 0's bus)")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->type_name("BUS=IFACE")
            ->check(Check(
                [](const std::string& text) {
                    // Exactly one equals sign with text on both sides is accepted: "=can0", "b0="
                    // and "b0=a=b" are all refused. The setter and Refuse() rely on this, since
                    // they cut at the sign without testing whether it was found.
                    const size_t equals = text.find('=');
                    return equals != std::string::npos && equals != 0 && equals + 1 < text.size() &&
                           text.find('=', equals + 1) == std::string::npos;
                },
                [] { return std::string("BUS=IFACE, a bus of the run and an interface of the log"); }))
            ->needs(given.replay);
    given.monitorRate =
        Choice(app, "--monitor-rate", RateChoices([&t](uint32_t rate) { t.monitorRate = rate; }),
               "the bit rate in kbit/s the monitor sets board 0's ports to (default: in a "
               "scenario the rate of the bus they are on, else 1000)");
    given.monitorRate->type_name("KBITS");
}

// The client program.
void DescribeClient(CLI::App& app, BusToolOptions& t, Given& given) {
    app.option_defaults()->group("Outside CAN tools");
    // The text is stored as typed, whether it is one of the two words or a path.
    // ParseCommandLine() sorts it out afterwards, because a scenario may supply the client's name
    // as well and both take the same route from there.
    given.client =
        Text(app, "--client", "rxtest|monitor|PATH", t.clientImage,
             "the client program: rxtest; the monitor, which prints what port 2 receives as candump lines "
             "on stdout and answers each remote frame from port 1; or the client image at PATH (write "
             "./monitor for a file of that name), which exports its main or a process entry RxTestEntry "
             "and is reported by its file name without the extension. The monitor runs until the replay "
             "is played and the slcan session is over (default: the monitor with --replay or --slcan, "
             "rxtest otherwise). The --pull options apply to rxtest and to a client image, whose cable "
             "is never pulled unless one of them asks for it");
}

// The figures, the plot and the progress line.
void DescribeReports(CLI::App& app, ReportOptions& r) {
    app.option_defaults()->group("Reports");
    Text(app, "--stats", "FILE", r.stats,
         "write the run's figures as one JSON object to FILE: per bus the load, frames and error frames, per "
         "port the frames sent and received, TXERR, RXERR, error state, FIFO overruns and the ring's fill, "
         "drops and clears; the client's end and the run's times");
    Text(app, "--plot", "FILE", r.plot,
         "draw the run's timeline to FILE as SVG: bus load, each port's ring fill and error counters at "
         "every change, a mark for the cable pull, each scripted event and each error state change");
    app.add_option_function<std::string>(
           "--plot-range",
           [&r](const std::string& text) {
               // The range starts out empty on each call, so a side left out stays unset. The
               // check has already accepted the text, so the result of the parse is not needed
               // here.
               PlotRange range;
               ParsePlotRange(text, range);
               r.plotRange = range;
           },
           "draw the plot from FROM to TO seconds of virtual time; either may be left out for the run's "
           "start or end (:, the whole run). Default: from the first to the last moment anything "
           "drawn changed (traffic, a counter, a ring's fill, an error state, a scripted event or a "
           "cable), with 5 % of that span on each side")
        ->type_name("FROM:TO")
        ->check(Check(
            [](const std::string& text) {
                PlotRange range;
                return ParsePlotRange(text, range);
            },
            [] {
                return "FROM:TO, times in seconds from 0 to " + SecondsText(MaxSeconds) +
                       " with 9 decimals at most, FROM before TO";
            }))
        ->needs("--plot");
    Choice(
        app, "--progress",
        {{"auto", [&r] { r.progress = Progress::Auto; }},
         {"always", [&r] { r.progress = Progress::Always; }},
         {"never", [&r] { r.progress = Progress::Never; }}},
        "a line on stderr at most once a second while a run takes more than 2 s of wall time: virtual "
        "time, frames, the client's state; auto (default): only when stderr is a terminal that stdout does "
        "not write to, so the console keeps its screen; always: redrawn in place on such a terminal, a "
        "line each second elsewhere");
}

// Every option, group by group, in the order --help shows them.
Given Describe(CLI::App& app, CommandLine& line) {
    // The setters created below keep references into `line`, so it has to stay alive and in place
    // for as long as the app may parse. The option pointers in the returned Given belong to the
    // app and must not be used after it is destroyed.
    RunnerOptions& o = line.options;
    BusToolOptions& t = line.tools;
    Given given{};

    app.description(Description);
    app.footer(Footer);
    app.formatter(std::make_shared<HelpFormat>());
    // Called without a name, this removes the help flag that CLI11 gives every app by itself. It
    // is added again as the last option, so it appears under "Other" at the end and not ahead of
    // the boards.
    app.set_help_flag();

    // The order of these calls is more than the layout of the help: later functions use option
    // pointers that earlier ones filled in. DescribeRealTarget() needs the image directory,
    // DescribeScenario() the boards, cable and peer, and DescribeSlcan() the replay.
    DescribeBoards(app, o, given);
    DescribeCable(app, o, given);
    DescribeLength(app, o);
    DescribePeer(app, o, given);
    DescribeMachine(app, o, given);
    DescribeRealTarget(app, o, given);
    DescribeScenario(app, line, given);
    DescribeTraces(app, t);
    DescribeReplay(app, t, given);
    DescribeSlcan(app, t, given);
    DescribeClient(app, t, given);
    DescribeReports(app, line.report);

    app.option_defaults()->group("Other");
    app.set_version_flag("--version", VersionText(), "print the runner's version");
    app.set_help_flag("-h,--help", "this text");
    return given;
}

// Whether rxtest, played against the scenario without a bound, can never end: it ends
// only once its sends from board 0's port 1 fail, so it runs for ever while board 0's
// port 2, which it sets up at the same rate, shares that port's bus and the timeline
// holds nothing that could take their acknowledgement away.
bool RxTestEndless(const Scenario& scenario) {
    // Either bound stops the run whatever the client does, so the buses and events need not be
    // looked at. The bounds of the command line are not known here; Refuse() tests them before it
    // calls this function.
    if (scenario.endAt || scenario.endAfterFrames) {
        return false;
    }
    const PortRef sender{0, 1};
    const PortRef peer{0, 2};
    // Both ports must be on the same bus. If port 2 sits on another bus or on none, the function
    // returns false and the run is allowed, since the case it is sure about is not present.
    const bool shared =
        std::any_of(scenario.buses.begin(), scenario.buses.end(), [&](const ScenarioBus& bus) {
            return std::find(bus.ports.begin(), bus.ports.end(), sender) != bus.ports.end() &&
                   std::find(bus.ports.begin(), bus.ports.end(), peer) != bus.ports.end();
        });
    using Action = ScenarioEvent::Action;
    // Only the kind of event is considered, not its bus or its time. One pull anywhere in the
    // timeline is enough to let the run through, so the function reports an endless run only when
    // no such event exists at all.
    const bool disturbed =
        std::any_of(scenario.events.begin(), scenario.events.end(), [](const ScenarioEvent& e) {
            return e.action == Action::Pull || e.action == Action::AckOff || e.action == Action::Dominant ||
                   e.action == Action::Noise;
        });
    return shared && !disturbed;
}

// The combinations that parse but make no sense; empty when there is none.
std::string Refuse(const CommandLine& line, const Given& given) {
    const auto named = [](const CLI::Option* opt) { return opt->get_name(false, true); };
    // A peer rate, a replay and an slcan session all refer to board 0 or its bus. The loop reports
    // the first of them that was given, so the user sees one message at a time. The pull options
    // have the same need and are tested at the end.
    if (line.options.boards == 0) {
        for (const CLI::Option* opt : {given.peerRate, given.replay, given.slcan}) {
            if (opt->count() > 0) {
                return named(opt) + " needs board 0, which --boards=0 leaves out";
            }
        }
    }
    // Such a replay would never start, as its times begin with the opening of a channel. That
    // --replay itself is present has been ensured by needs() on the option.
    if (line.tools.replayOnOpen && !line.tools.slcan) {
        return "--replay-start=open waits for an slcan channel to open, and there is no --slcan";
    }
    if (line.options.ports == 1 && given.peerRate->count() > 0) {
        return "--peer-rate sets port 2, which --ports=1 leaves out";
    }
    // The tool options are applied to a copy, which shows the client and bounds the run would
    // really have, while the parsed line stays unchanged. The checks below read `applied` wherever
    // the client matters and `line` for what the user typed.
    RunnerOptions applied = line.options;
    ApplyBusToolOptions(line.tools, applied);
    // The monitor ends by itself once a replay or an slcan session is over; with
    // neither it ends at once, before a scenario's timeline could play, unless a bound
    // keeps it.
    const Scenario* scenario = line.options.scenario.get();
    if (scenario != nullptr && applied.programName == MonitorName && !line.tools.slcan &&
        line.tools.replay.empty() && !scenario->endAt && !scenario->endAfterFrames && applied.runFor == 0 &&
        applied.runFrames == 0) {
        return "the monitor would end before " + scenario->source +
               "'s timeline plays: give the file an [end], or give --duration or --frames";
    }
    // No program entry and no client image together mean that the client is rxtest. Any bound from
    // the command line makes the case harmless, so the scenario is examined only after those cheap
    // tests.
    if (scenario != nullptr && !line.tools.slcan && applied.runFor == 0 && applied.runFrames == 0 &&
        applied.programEntry == nullptr && applied.clientImage.empty() && RxTestEndless(*scenario)) {
        return "rxtest would run for ever against " + scenario->source +
               ": it ends only once its sends from port 0.1 fail, and nothing in the file takes their "
               "acknowledgement away (a pull, ack-off, dominant or noise event): give the file an [end] or "
               "such an event, or give --duration or --frames";
    }
    // The raw values are read again because replayBus has kept only the last bus. For "b0=can0"
    // and "b1=can1" the first value differs from the stored b1, and the message names both. With a
    // single value there is nothing to differ.
    if (given.replayMap->count() > 0) {
        for (const std::string& value : given.replayMap->as<std::vector<std::string>>()) {
            if (value.substr(0, value.find('=')) != line.tools.replayBus) {
                return "--replay-map plays onto one bus, and " + value.substr(0, value.find('=')) + " and " +
                       line.tools.replayBus + " are given";
            }
        }
    }
    // Without a program entry the client is rxtest or an image, and neither takes its rate from
    // this option. The test uses `applied` and not --client, so a monitor chosen by default or by
    // the scenario is accepted.
    if (given.monitorRate->count() > 0 && applied.programEntry == nullptr) {
        return "--monitor-rate sets the monitor's ports, and the client is " + applied.programName;
    }
    // The three options fail for two reasons: there is no board whose cable could be pulled, or
    // the client has a program entry, as the monitor does. A client image has none and may
    // therefore be given a pull.
    for (const CLI::Option* opt : given.pull) {
        if (opt->count() > 0 && line.options.boards == 0) {
            return named(opt) + " needs board 0, which --boards=0 leaves out";
        }
        if (opt->count() > 0 && applied.programEntry != nullptr) {
            return named(opt) + " applies to rxtest only, and the client is the " + applied.programName;
        }
    }
    return "";
}

}  // namespace

// The steps build on each other: parsing fills the fields, the scenario file is read, the client's
// name is resolved, the pull rule is settled, and Refuse() judges the result. The caller has to
// look at help, version and error first, since the early returns leave the later steps undone. An
// empty error after the last step means the line is accepted.
CommandLine ParseCommandLine(int argc, const char* const argv[]) {
    // `line` is declared before `app` because the app's setters refer to its members; the app is
    // then destroyed first.
    CommandLine line;
    CLI::App app;
    const Given given = Describe(app, line);
    try {
        // CLI11 reports everything but a plain success by throwing, help and version included. All
        // the types caught here derive from CLI::ParseError, so its handler has to stay last or it
        // would turn --help into an error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        line.help = true;
        return line;
    } catch (const CLI::CallForVersion&) {
        line.version = true;
        return line;
    } catch (const CLI::ArgumentMismatch& e) {
        // CLI11 calls a flag given a value a "flag override".
        const std::string what = e.what();
        // For --real-time=1 CLI11's message starts with the flag's name without dashes, and
        // cutting it at this phrase gives "--real-time takes no value". Any other mismatch does
        // not contain the phrase and is passed on unchanged.
        const size_t cut = what.find(" was given a disallowed flag override");
        line.error = cut == std::string::npos ? what : "--" + what.substr(0, cut) + " takes no value";
        return line;
    } catch (const CLI::ParseError& e) {
        line.error = e.what();
        return line;
    }
    BusToolOptions& t = line.tools;
    if (given.scenario->count() > 0) {
        // On failure ReadScenario() leaves its message in line.error and returns nothing.
        // errorInFile then tells the caller that the fault lies in the scenario and not in the
        // options.
        std::optional<Scenario> scenario = ReadScenario(line.scenario, line.error);
        if (!scenario) {
            line.errorInFile = true;
            return line;
        }
        // The timeline pulls what it pulls; the client is the file's unless the
        // command line names one.
        line.options.pull = PullRule::Never;
        // A --client on the command line wins over the file's. This has to happen before the name
        // is resolved below, so that "monitor" in a file means the built-in monitor too, and
        // before the scenario is moved away.
        if (given.client->count() == 0 && !scenario->client.empty()) {
            t.clientImage = scenario->client;
        }
        line.options.scenario = std::make_shared<const Scenario>(std::move(*scenario));
    }
    // The client's name picks one of the runner's own; anything else is an image.
    if (!t.clientImage.empty()) {
        // Only the exact words select a built-in program, so "./monitor" is taken as a path. For
        // the built-in ones the text is cleared, which lets a clientImage that is not empty mean a
        // real image. With no name at all, `client` keeps its initial value.
        t.client = t.clientImage == "rxtest"    ? ClientProgram::RxTest
                   : t.clientImage == "monitor" ? ClientProgram::Monitor
                                                : ClientProgram::Image;
        if (t.client != ClientProgram::Image) {
            t.clientImage.clear();
        }
    }
    // The cable is pulled by default to end rxtest's send loop; a client image keeps
    // its cable unless a pull option asks otherwise.
    const bool pullGiven = std::any_of(given.pull.begin(), given.pull.end(),
                                       [](const CLI::Option* opt) { return opt->count() > 0; });
    if (t.client == ClientProgram::Image && !pullGiven && !line.options.scenario) {
        line.options.pull = PullRule::Never;
    }
    // This comes last because it reads the scenario, the resolved client and the options that the
    // steps above have settled. The result overwrites line.error, which is still empty at this
    // point, as every failure before has returned.
    line.error = Refuse(line, given);
    return line;
}

std::string HelpText() {
    // The options are described to a throwaway line just as for a parse, so the help cannot differ
    // from what is accepted. Nothing is parsed, so no setter runs; `line` is there because the
    // setters need something to refer to.
    CommandLine line;
    CLI::App app;
    Describe(app, line);
    return app.help();
}

std::string VersionText() {
    return std::string(ProgramName) + " " + VORNCAN_VERSION;
}

}  // namespace vornsim
