#include "tools/report/plot_svg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "driver/board_table.h"
#include "tools/units/units.h"

namespace vornsim {
namespace {

// Layout of the picture, in pixels.
constexpr double Width = 960;
constexpr double Left = 70;
constexpr double Right = 70;
constexpr double FontSize = 12;
constexpr double TitleSize = 16;
constexpr double RowHeight = 15;  // a line of labels: DejaVu Sans's ascent and descent are 1.16 em
constexpr double LabelGap = 6;    // between two labels of a row
constexpr double TickGap = 16;    // between two tick labels
constexpr int MaxEventRows = 6;   // rows of scripted event labels above the panels
constexpr double PanelHeight = 110;
constexpr double PanelGap = 44;
constexpr double Bottom = 50;
constexpr double RingScale = vorncan::RingSize;  // a ring holds at most RingSize - 1 frames
constexpr double CounterScale = 256;             // TXERR at 256 is bus-off
constexpr double PassiveLimit = 128;

constexpr char LoadColour[] = "#1f77b4";
constexpr char RingColour[] = "#2ca02c";
constexpr char TxColour[] = "#d62728";
constexpr char RxColour[] = "#9467bd";
constexpr char CableColour[] = "#ff7f0e";
constexpr char SendColour[] = "#17becf";
constexpr char AckColour[] = "#e377c2";
constexpr char WireColour[] = "#8c564b";
constexpr char StateColour[] = "#555555";
constexpr char GridColour[] = "#eeeeee";

// DejaVu Sans's advance widths of the characters ' ' to '~', in 1/2048 em.
constexpr std::array<uint16_t, 95> AsciiAdvance = {
    651,  821,  942,  1716, 1303, 1946, 1597, 563,  799,  799,  1024, 1716, 651,  739,  651,  690,
    1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 690,  690,  1716, 1716, 1716, 1087,
    2048, 1401, 1405, 1430, 1577, 1294, 1178, 1587, 1540, 604,  604,  1343, 1141, 1767, 1532, 1612,
    1235, 1612, 1423, 1300, 1251, 1499, 1401, 2025, 1403, 1251, 1403, 799,  690,  799,  1716, 1024,
    1024, 1255, 1300, 1126, 1300, 1260, 721,  1300, 1298, 569,  569,  1186, 569,  1995, 1298, 1253,
    1300, 1300, 842,  1067, 803,  1298, 1212, 1675, 1212, 1212, 1075, 1303, 690,  1303, 1716};
constexpr double EmUnits = 2048;
constexpr uint16_t MicroAdvance = 1303;  // U+00B5
constexpr uint16_t WideAdvance = 2048;   // any other character: a full em, to be safe

struct Panel {
    double y0;  // top
    double y1;  // bottom
    double Y(double value, double scale) const {
        return y1 - (y1 - y0) * std::clamp(value / scale, 0.0, 1.0);
    }
};

std::string Num(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A point of a polyline, with the space that ends it.
std::string Point(double x, double y) {
    std::string text = Num(x, 1);
    text += ',';
    text += Num(y, 1);
    text += ' ';
    return text;
}

// A span of time in three figures, in the unit that reads best.
std::string SpanText(double ns) {
    char text[32];
    if (ns >= 1e9) {
        std::snprintf(text, sizeof text, "%.3g s", ns / 1e9);
    } else if (ns >= 1e6) {
        std::snprintf(text, sizeof text, "%.3g ms", ns / 1e6);
    } else if (ns >= 1e3) {
        std::snprintf(text, sizeof text, "%.3g µs", ns / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.3g ns", ns);
    }
    return text;
}

std::string Escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

sim::Nanos NanosOf(double seconds) {
    return static_cast<sim::Nanos>(std::llround(std::max(seconds, 0.0) * 1e9));
}

const char* ActionName(ScenarioEvent::Action action) {
    using Action = ScenarioEvent::Action;
    switch (action) {
        case Action::Send:
            return "send";
        case Action::Pull:
            return "pull";
        case Action::Plug:
            return "plug";
        case Action::AckOff:
            return "ack-off";
        case Action::AckOn:
            return "ack-on";
        case Action::Corrupt:
            return "corrupt";
        case Action::Dominant:
            return "dominant";
        case Action::Noise:
            return "noise";
    }
    return "event";
}

const char* ActionColour(ScenarioEvent::Action action) {
    using Action = ScenarioEvent::Action;
    switch (action) {
        case Action::Pull:
        case Action::Plug:
            return CableColour;
        case Action::Send:
            return SendColour;
        case Action::AckOff:
        case Action::AckOn:
            return AckColour;
        default:
            return WireColour;
    }
}

// A scripted event or the runner's own pull, drawn across every panel.
struct Mark {
    double at;  // s
    double duration;
    ScenarioEvent::Action action;
    std::string text;
};

// A label of a mark: its box and how its text is anchored.
struct Label {
    double x;  // where the text is anchored
    bool end;  // anchored at its end (left of the mark)
    std::pair<double, double> box;
};

// A label right of its mark, or left of it where it would reach past `right`.
Label LabelAt(double markX, const std::string& text, double right) {
    const double width = TextWidth(text, FontSize);
    if (markX + 3 + width <= right) {
        return Label{markX + 3, false, {markX + 3, markX + 3 + width}};
    }
    return Label{markX - 3, true, {markX - 3 - width, markX - 3}};
}

std::string TextElement(const Label& label, double y, const char* colour, const std::string& text,
                        const std::string& cls) {
    return "<text class=\"" + cls + "\" x=\"" + Num(label.x, 1) + "\" y=\"" + Num(y, 1) + "\" fill=\"" +
           colour + "\"" + (label.end ? " text-anchor=\"end\"" : "") +
           " paint-order=\"stroke\" stroke=\"white\" stroke-width=\"3\">" + Escape(text) + "</text>\n";
}

}  // namespace

double TextWidth(std::string_view text, double size) {
    double units = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            units += AsciiAdvance[c - 0x20];
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB5) {
            units += MicroAdvance;
            ++i;
        } else if ((c & 0xC0) != 0x80) {
            units += WideAdvance;  // the first byte of any other character
        }
    }
    return units / EmUnits * size;
}

std::vector<int> PackLabels(const std::vector<std::pair<double, double>>& boxes, double gap, int rows) {
    std::vector<size_t> order(boxes.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&boxes](size_t a, size_t b) { return boxes[a].first < boxes[b].first; });
    std::vector<int> row(boxes.size(), -1);
    std::vector<std::optional<double>> rowEnd(static_cast<size_t>(std::max(rows, 0)));
    for (const size_t i : order) {
        for (size_t r = 0; r < rowEnd.size(); ++r) {
            if (!rowEnd[r] || *rowEnd[r] + gap <= boxes[i].first) {
                row[i] = static_cast<int>(r);
                rowEnd[r] = boxes[i].second;
                break;
            }
        }
    }
    return row;
}

TimeTicks NiceTicks(double from, double to, double pixels) {
    TimeTicks ticks;
    double scale = 1;
    if (to - from >= 1) {
        ticks.unit = "s";
    } else if (to - from >= 1e-3) {
        ticks.unit = "ms";
        scale = 1e3;
    } else {
        ticks.unit = "µs";
        scale = 1e6;
    }
    const double a = from * scale;
    const double b = to * scale;
    const double span = std::max(b - a, 1e-9);
    constexpr double MostTicks = 12;
    double power = std::pow(10.0, std::floor(std::log10(span / MostTicks)));
    for (int tries = 0; tries < 40; ++tries, power *= 10) {
        for (const double times : {1.0, 2.0, 5.0}) {
            const double step = times * power;
            if (step < span / MostTicks * (1 - 1e-9)) {
                continue;
            }
            const auto first = static_cast<int64_t>(std::ceil(a / step - 1e-9));
            const auto last = static_cast<int64_t>(std::floor(b / step + 1e-9));
            const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
            std::vector<double> at;
            std::vector<std::string> labels;
            double widest = 0;
            for (int64_t k = first; k <= last; ++k) {
                const double value = static_cast<double>(k) * step;
                at.push_back(value / scale);
                labels.push_back(Num(value, decimals));
                widest = std::max(widest, TextWidth(labels.back(), FontSize));
            }
            if (step / span * pixels >= widest + TickGap || last <= first) {
                ticks.step = step;
                ticks.at = std::move(at);
                ticks.labels = std::move(labels);
                return ticks;
            }
        }
    }
    return ticks;
}

std::vector<double> LoadPerColumn(const std::vector<RunTimeline::BusySpan>& spans, sim::Nanos from,
                                  sim::Nanos to, size_t columns) {
    std::vector<double> busy(columns, 0.0);
    if (columns == 0 || to <= from) {
        return busy;
    }
    const double width = static_cast<double>(to - from) / static_cast<double>(columns);
    for (const RunTimeline::BusySpan& span : spans) {
        if (span.to <= from || span.from >= to || span.to <= span.from) {
            continue;
        }
        const double density = static_cast<double>(span.busy) / static_cast<double>(span.to - span.from);
        const double start = static_cast<double>(std::max(span.from, from) - from);
        const double end = static_cast<double>(std::min(span.to, to) - from);
        auto c = static_cast<size_t>(start / width);
        for (; c < columns && static_cast<double>(c) * width < end; ++c) {
            const double overlap = std::min(end, static_cast<double>(c + 1) * width) -
                                   std::max(start, static_cast<double>(c) * width);
            busy[c] += std::max(overlap, 0.0) * density;
        }
    }
    for (double& share : busy) {
        share = std::clamp(share / width, 0.0, 1.0);
    }
    return busy;
}

std::pair<double, double> DefaultPlotRange(const RunTimeline& timeline, const RunResult& result) {
    const double end = SecondsOf(result.virtualEnd - result.virtualStart);
    std::optional<double> first;
    std::optional<double> last;
    const auto seen = [&](double from, double to) {
        first = first ? std::min(*first, from) : from;
        last = last ? std::max(*last, to) : to;
    };
    if (timeline.FirstChange() && timeline.LastChange()) {
        seen(SecondsOf(*timeline.FirstChange()), SecondsOf(*timeline.LastChange()));
    }
    for (const PlayedEvent& event : result.events) {
        seen(SecondsOf(event.at), SecondsOf(event.at + event.duration));
    }
    if (result.pulledAt) {
        const double at = SecondsOf(*result.pulledAt - result.virtualStart);
        seen(at, at);
    }
    if (!first || end <= 0) {
        return {0, end};
    }
    const double margin = *last > *first ? 0.05 * (*last - *first) : 0.05 * end;
    const double to = std::min(end, *last + margin);
    // A lead-in from the run's start that would take less than a quarter of the width
    // is shown too, so that the axis starts where the run does.
    const double from = *first - margin <= 0.25 * to ? 0.0 : *first - margin;
    return {from, to};
}

std::string PlotSvg(const RunTimeline& timeline, const RunResult& result,
                    const std::optional<PlotRange>& range, std::string* note) {
    const std::vector<RunTimeline::Sample>& samples = timeline.Samples();
    const size_t buses = result.buses.size();
    const size_t ports = timeline.Ports().size();
    const size_t panels = buses + ports;
    const double runEnd = SecondsOf(result.virtualEnd - result.virtualStart);

    // The range shown.
    const std::pair<double, double> byDefault = DefaultPlotRange(timeline, result);
    double from = byDefault.first;
    double to = byDefault.second;
    if (range) {
        from = std::min(range->from ? SecondsOf(*range->from) : 0.0, runEnd);
        to = std::min(range->to ? SecondsOf(*range->to) : runEnd, runEnd);
        if (from >= to) {
            if (note != nullptr) {
                *note = "--plot-range starts at or after the run's end (" +
                        SecondsText(result.virtualEnd - result.virtualStart, 6) + "): the whole run is drawn";
            }
            from = 0;
            to = runEnd;
        }
    }
    if (to <= from) {
        to = from + 1e-9;
    }
    const double x0 = Left;
    const double x1 = Width - Right;
    const auto X = [&](double seconds) { return x0 + (x1 - x0) * (seconds - from) / (to - from); };
    const auto XN = [&](sim::Nanos at) { return X(SecondsOf(at)); };
    const auto inRange = [&](double seconds) { return seconds >= from - 1e-12 && seconds <= to + 1e-12; };

    // The marks across the panels: the runner's own pull and every scripted event.
    std::vector<Mark> marks;
    if (result.pulledAt) {
        marks.push_back(Mark{SecondsOf(*result.pulledAt - result.virtualStart), 0,
                             ScenarioEvent::Action::Pull,
                             "board 0 port " + std::to_string(PulledPort) + " pulled"});
    }
    for (const PlayedEvent& event : result.events) {
        marks.push_back(Mark{SecondsOf(event.at), SecondsOf(event.duration), event.action, event.what});
    }
    std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.at < b.at; });
    std::vector<Mark> shown;
    for (const Mark& mark : marks) {
        if (inRange(mark.at) || (mark.duration > 0 && mark.at < to && mark.at + mark.duration > from)) {
            shown.push_back(mark);
        }
    }
    std::vector<Label> markLabels;
    std::vector<std::pair<double, double>> markBoxes;
    for (const Mark& mark : shown) {
        markLabels.push_back(LabelAt(X(std::max(mark.at, from)), mark.text, Width - 4));
        markBoxes.push_back(markLabels.back().box);
    }
    const std::vector<int> markRows = PackLabels(markBoxes, LabelGap, MaxEventRows);
    int eventRows = 0;
    for (const int row : markRows) {
        eventRows = std::max(eventRows, row + 1);
    }

    // The legend: what each colour and line means, wrapped to the width.
    struct Key {
        const char* colour;
        bool dashed;
        std::string text;
    };
    std::vector<Key> keys = {{LoadColour, false, "bus load (left axis)"},
                             {RingColour, false, "ring fill (left axis)"},
                             {TxColour, false, "TXERR (right axis)"},
                             {RxColour, false, "RXERR (right axis)"}};
    const auto anyMark = [&shown](std::initializer_list<ScenarioEvent::Action> actions) {
        return std::any_of(shown.begin(), shown.end(), [&](const Mark& m) {
            return std::find(actions.begin(), actions.end(), m.action) != actions.end();
        });
    };
    using Action = ScenarioEvent::Action;
    if (anyMark({Action::Pull})) {
        keys.push_back({CableColour, false, "cable pulled"});
    }
    if (anyMark({Action::Plug})) {
        keys.push_back({CableColour, true, "cable plugged back"});
    }
    if (anyMark({Action::Send})) {
        keys.push_back({SendColour, false, "a peer starts sending"});
    }
    if (anyMark({Action::AckOff, Action::AckOn})) {
        keys.push_back({AckColour, false, "a peer's acknowledgement off or on"});
    }
    if (anyMark({Action::Corrupt, Action::Dominant, Action::Noise})) {
        keys.push_back({WireColour, false, "the wire disturbed"});
    }
    keys.push_back({StateColour, true, "error state change"});
    constexpr double LegendTop = 44;
    std::string legend;
    double keyX = x0;
    double keyY = LegendTop;
    for (const Key& key : keys) {
        const double width = 24 + TextWidth(key.text, FontSize);
        if (keyX + width > Width - 4 && keyX > x0) {
            keyX = x0;
            keyY += RowHeight;
        }
        legend += "<line x1=\"" + Num(keyX, 1) + "\" x2=\"" + Num(keyX + 18, 1) + "\" y1=\"" +
                  Num(keyY - 4, 1) + "\" y2=\"" + Num(keyY - 4, 1) + "\" stroke=\"" + key.colour +
                  "\" stroke-width=\"2\"" + (key.dashed ? " stroke-dasharray=\"4,3\"" : "") + "/>\n";
        legend += "<text class=\"legend\" x=\"" + Num(keyX + 22, 1) + "\" y=\"" + Num(keyY, 1) + "\">" +
                  Escape(key.text) + "</text>\n";
        keyX += width + 14;
    }
    const double bandTop = keyY + 8;  // the first row of event labels ends RowHeight below
    const double top = bandTop + eventRows * RowHeight + 28;
    const double height = top + static_cast<double>(panels) * (PanelHeight + PanelGap) - PanelGap + Bottom;
    const auto panelAt = [&](size_t n) {
        const double y0 = top + static_cast<double>(n) * (PanelHeight + PanelGap);
        return Panel{y0, y0 + PanelHeight};
    };
    const double lastBottom = panels > 0 ? panelAt(panels - 1).y1 : top;
    const TimeTicks ticks = NiceTicks(from, to, x1 - x0);

    std::string svg;
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(Width, 0) + "\" height=\"" +
           Num(height, 0) + "\" viewBox=\"0 0 " + Num(Width, 0) + " " + Num(height, 0) +
           "\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"" + Num(FontSize, 0) + "\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    uint64_t frames = 0;
    for (const BusFigures& bus : result.buses) {
        frames += bus.frames;
    }
    svg += "<text class=\"title\" x=\"" + Num(x0, 0) + "\" y=\"24\" font-size=\"" + Num(TitleSize, 0) +
           "\">vorncan-sim run: " + SecondsText(result.virtualEnd - result.virtualStart, 6) + " virtual, " +
           std::to_string(frames) + (frames == 1 ? " frame" : " frames") + "; shown from " +
           SecondsText(NanosOf(from), 6) + " to " + SecondsText(NanosOf(to), 6) + "</text>\n";
    svg += legend;

    const auto clipped = [&](size_t n, const Panel& panel) {
        return "<clipPath id=\"clip" + std::to_string(n) + "\"><rect x=\"" + Num(x0, 1) + "\" y=\"" +
               Num(panel.y0 - 1, 1) + "\" width=\"" + Num(x1 - x0, 1) + "\" height=\"" +
               Num(PanelHeight + 2, 1) + "\"/></clipPath>\n<g clip-path=\"url(#clip" + std::to_string(n) +
               ")\">\n";
    };
    const auto polyline = [](const std::string& cls, const char* colour, const std::string& points) {
        return "<polyline class=\"" + cls + "\" fill=\"none\" stroke=\"" + std::string(colour) +
               "\" stroke-width=\"2\" points=\"" + points + "\"/>\n";
    };
    // The samples that reach into the range, with one on each side of it.
    size_t firstSample = 0;
    while (firstSample + 1 < samples.size() && SecondsOf(samples[firstSample + 1].at) < from) {
        ++firstSample;
    }
    size_t endSample = firstSample;
    while (endSample < samples.size() &&
           (endSample == firstSample || SecondsOf(samples[endSample - 1].at) <= to)) {
        ++endSample;
    }
    const auto frame = [&](size_t n, const Panel& panel, const std::string& title, const std::string& data) {
        std::string out = "<g class=\"panel\" " + data + " data-x0=\"" + Num(x0, 1) + "\" data-x1=\"" +
                          Num(x1, 1) + "\" data-t0=\"" + Num(from, 9) + "\" data-t1=\"" + Num(to, 9) +
                          "\" data-y0=\"" + Num(panel.y1, 1) + "\" data-y1=\"" + Num(panel.y0, 1) + "\">\n";
        for (const double t : ticks.at) {
            out += "<line x1=\"" + Num(X(t), 1) + "\" x2=\"" + Num(X(t), 1) + "\" y1=\"" + Num(panel.y0, 1) +
                   "\" y2=\"" + Num(panel.y1, 1) + "\" stroke=\"" + GridColour + "\"/>\n";
        }
        out += "<rect x=\"" + Num(x0, 1) + "\" y=\"" + Num(panel.y0, 1) + "\" width=\"" + Num(x1 - x0, 1) +
               "\" height=\"" + Num(PanelHeight, 1) + "\" fill=\"none\" stroke=\"#cccccc\"/>\n";
        out += "<text class=\"panel-title\" x=\"" + Num(x0, 1) + "\" y=\"" + Num(panel.y0 - 6, 1) + "\">" +
               Escape(title) + "</text>\n";
        out += clipped(n, panel);
        return out;
    };
    const auto axisLabel = [&](double x, double y, const std::string& text, bool end) {
        return "<text class=\"axis\" x=\"" + Num(x, 1) + "\" y=\"" + Num(y, 1) + "\"" +
               (end ? " text-anchor=\"end\"" : "") + ">" + text + "</text>\n";
    };

    for (size_t b = 0; b < buses; ++b) {
        const Panel panel = panelAt(b);
        // One step per pixel column: the share of its time the bus was busy, at the
        // detail its record kept.
        const auto columns = static_cast<size_t>(x1 - x0);
        const sim::Nanos fromNs = NanosOf(from);
        const sim::Nanos toNs = std::max(NanosOf(to), fromNs + 1);
        const std::vector<double> load = LoadPerColumn(timeline.Busy()[b], fromNs, toNs, columns);
        const double column = static_cast<double>(toNs - fromNs) / static_cast<double>(columns);
        svg += frame(b, panel,
                     "bus " + result.buses[b].name + ": load in % of " + RateText(result.buses[b].bitRate) +
                         ", each step the mean over " +
                         SpanText(std::max(column, static_cast<double>(timeline.BusyCell(b)))),
                     "data-bus=\"" + Escape(result.buses[b].name) + "\" data-v1=\"100\"");
        std::string points;
        for (size_t c = 0; c < load.size(); ++c) {
            const double x = x0 + (x1 - x0) * static_cast<double>(c) / static_cast<double>(columns);
            if (c == 0) {
                points += Point(x, panel.Y(load[c], 1.0));
            } else if (load[c] != load[c - 1]) {
                points += Point(x, panel.Y(load[c - 1], 1.0));
                points += Point(x, panel.Y(load[c], 1.0));
            }
        }
        if (!load.empty()) {
            points += Point(x1, panel.Y(load.back(), 1.0));
        }
        svg += polyline("load", LoadColour, points);
        svg += "</g>\n";
        svg += axisLabel(x0 - 6, panel.y0 + 4, "100 %", true);
        svg += axisLabel(x0 - 6, (panel.y0 + panel.y1) / 2 + 4, "50 %", true);
        svg += axisLabel(x0 - 6, panel.y1, "0", true);
        svg += "</g>\n";
    }
    for (size_t p = 0; p < ports; ++p) {
        const Panel panel = panelAt(buses + p);
        const RunTimeline::PortName& name = timeline.Ports()[p];
        svg += frame(buses + p, panel,
                     "board " + std::to_string(name.board) + " port " + std::to_string(name.port) +
                         ": ring fill of " + Num(RingScale, 0) + " slots, TXERR and RXERR of 256",
                     "data-board=\"" + std::to_string(name.board) + "\" data-port=\"" +
                         std::to_string(name.port) + "\" data-v1=\"" + Num(RingScale, 0) +
                         "\" data-counters-v1=\"" + Num(CounterScale, 0) + "\"");
        // The error passive limit.
        svg += "<line x1=\"" + Num(x0, 1) + "\" x2=\"" + Num(x1, 1) + "\" y1=\"" +
               Num(panel.Y(PassiveLimit, CounterScale), 1) + "\" y2=\"" +
               Num(panel.Y(PassiveLimit, CounterScale), 1) + "\" stroke=\"" + GridColour +
               "\" stroke-width=\"2\"/>\n";
        std::string ring;
        if (firstSample == 0) {
            ring = Point(X(0), panel.y1);  // every ring is empty when the run starts
        }
        for (size_t i = firstSample; i < endSample; ++i) {
            ring += Point(XN(samples[i].at),
                          panel.Y(static_cast<double>(samples[i].ports[p].ringFill), RingScale));
        }
        svg += polyline("ring", RingColour, ring);
        // The counters as steps: each value holds until the next point, the last one
        // to the end of the run.
        const std::vector<RunTimeline::CounterPoint>& points = timeline.Counters()[p];
        size_t firstPoint = 0;
        while (firstPoint + 1 < points.size() && SecondsOf(points[firstPoint + 1].at) <= from) {
            ++firstPoint;
        }
        for (const bool tx : {false, true}) {
            const auto value = [tx](const RunTimeline::CounterPoint& point) {
                return static_cast<double>(tx ? point.tx : point.rx);
            };
            std::string steps;
            double held = 0;
            for (size_t i = firstPoint; i < points.size() && SecondsOf(points[i].at) <= to; ++i) {
                const double x = XN(points[i].at);
                if (i == firstPoint) {
                    steps += Point(x, panel.Y(value(points[i]), CounterScale));
                } else if (value(points[i]) != held) {
                    steps += Point(x, panel.Y(held, CounterScale));
                    steps += Point(x, panel.Y(value(points[i]), CounterScale));
                }
                held = value(points[i]);
                if (i + 1 == points.size() || SecondsOf(points[i + 1].at) > to) {
                    steps += Point(X(std::min(to, runEnd)), panel.Y(held, CounterScale));
                }
            }
            if (!steps.empty()) {
                svg += polyline(tx ? "txerr" : "rxerr", tx ? TxColour : RxColour, steps);
            }
        }
        svg += "</g>\n";
        // The port's error state changes, each label in the first row of the panel
        // where it does not touch another.
        std::vector<const RunTimeline::StateChange*> changes;
        std::vector<Label> labels;
        std::vector<std::pair<double, double>> boxes;
        for (const RunTimeline::StateChange& change : timeline.StateChanges()) {
            if (change.board == name.board && change.port == name.port && inRange(SecondsOf(change.at))) {
                changes.push_back(&change);
                labels.push_back(LabelAt(XN(change.at), ErrorStateName(change.state), x1 - 2));
                boxes.push_back(labels.back().box);
            }
        }
        const int stateRows = static_cast<int>((PanelHeight - 4) / RowHeight);
        const std::vector<int> rows = PackLabels(boxes, LabelGap, stateRows);
        for (size_t i = 0; i < changes.size(); ++i) {
            const double x = XN(changes[i]->at);
            const std::string state = ErrorStateName(changes[i]->state);
            svg += "<line class=\"state\" x1=\"" + Num(x, 1) + "\" x2=\"" + Num(x, 1) + "\" y1=\"" +
                   Num(panel.y0, 1) + "\" y2=\"" + Num(panel.y1, 1) + "\" stroke=\"" + StateColour +
                   "\" stroke-dasharray=\"3,3\"><title>" + state + " at " + SecondsText(changes[i]->at, 9) +
                   "</title></line>\n";
            if (rows[i] >= 0) {
                svg +=
                    TextElement(labels[i], panel.y0 + 12 + rows[i] * RowHeight, StateColour, state, "state");
            }
        }
        svg += axisLabel(x0 - 6, panel.y0 + 4, Num(RingScale, 0), true);
        svg += axisLabel(x0 - 6, panel.y1, "0", true);
        svg += axisLabel(x1 + 6, panel.y0 + 4, Num(CounterScale, 0), false);
        svg += axisLabel(x1 + 6, panel.Y(PassiveLimit, CounterScale) + 4, Num(PassiveLimit, 0), false);
        svg += axisLabel(x1 + 6, panel.y1, "0", false);
        svg += "</g>\n";
    }
    // The marks, each from its label down through every panel.
    for (size_t i = 0; i < shown.size() && panels > 0; ++i) {
        const Mark& mark = shown[i];
        const char* colour = ActionColour(mark.action);
        const double x = X(std::max(mark.at, from));
        const double labelY = bandTop + RowHeight * (markRows[i] + 1) - 3;
        if (mark.duration > 0) {
            const double right = X(std::min(mark.at + mark.duration, to));
            svg += "<rect class=\"span\" x=\"" + Num(x, 1) + "\" y=\"" + Num(top, 1) + "\" width=\"" +
                   Num(std::max(right - x, 0.5), 1) + "\" height=\"" + Num(lastBottom - top, 1) +
                   "\" fill=\"" + colour + "\" fill-opacity=\"0.2\"/>\n";
        }
        svg += "<line class=\"event\" data-action=\"" + std::string(ActionName(mark.action)) + "\" x1=\"" +
               Num(x, 1) + "\" x2=\"" + Num(x, 1) + "\" y1=\"" + Num(markRows[i] >= 0 ? labelY + 4 : top, 1) +
               "\" y2=\"" + Num(lastBottom, 1) + "\" stroke=\"" + colour + "\" stroke-width=\"1.5\"" +
               (mark.action == Action::Plug ? " stroke-dasharray=\"6,3\"" : "") + "><title>" +
               Escape(mark.text) + " at " + SecondsText(NanosOf(mark.at), 9) + "</title></line>\n";
        if (markRows[i] >= 0) {
            svg += TextElement(markLabels[i], labelY, colour, mark.text, "event");
        }
    }
    // The time axis under the last panel.
    for (size_t i = 0; i < ticks.at.size(); ++i) {
        const double x = X(ticks.at[i]);
        svg += "<line x1=\"" + Num(x, 1) + "\" x2=\"" + Num(x, 1) + "\" y1=\"" + Num(lastBottom, 1) +
               "\" y2=\"" + Num(lastBottom + 4, 1) + "\" stroke=\"#999999\"/>\n";
        svg += "<text class=\"tick\" x=\"" + Num(x, 1) + "\" y=\"" + Num(lastBottom + 18, 1) +
               "\" text-anchor=\"middle\">" + ticks.labels[i] + "</text>\n";
    }
    svg += "<text class=\"axis-title\" x=\"" + Num(x1, 1) + "\" y=\"" + Num(lastBottom + 36, 1) +
           "\" text-anchor=\"end\">virtual time in " + ticks.unit + "</text>\n";
    svg += "</svg>\n";
    return svg;
}

}  // namespace vornsim
