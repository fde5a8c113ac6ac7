#include "tools/report/run_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "driver/board_table.h"
#include "tools/units/units.h"

namespace vornsim {

RunTimeline::RunTimeline(Runner& runner) : runner_(runner) {
    sim::Machine& machine = runner.Machine();
    std::lock_guard lock(machine.Lock());
    data_->start = machine.Now();
    next_ = data_->start + period_;
    lastAt_ = data_->start;
    const uint32_t boards = runner.Options().boards;
    std::vector<const sim::Sja1000*> controllers;  // in the order of data_->ports
    for (uint32_t board = 0; board < boards; ++board) {
        for (int port = 1; port <= runner.Board(board).Ports(); ++port) {
            data_->ports.push_back(PortName{board, static_cast<uint32_t>(port)});
            controllers.push_back(&runner.Board(board).Controller(port));
        }
    }
    data_->last.assign(data_->ports.size(), PortSample{});
    data_->states.assign(data_->ports.size(), ErrorState::Active);
    // A scenario may wire the ports to buses in any way: each bus counts its own busy
    // time, and a state change names its controller.
    data_->busy.assign(runner.BusCount(), 0);
    for (uint32_t bus = 0; bus < runner.BusCount(); ++bus) {
        runner.Bus(bus).AddObserver([data = data_, bus, controllers](const sim::BusEvent& event) {
            if (event.kind != sim::BusEvent::Kind::StateChange) {
                if (!event.pulled) {
                    data->busy[bus] += event.end - event.start;
                }
                return;
            }
            // A controller's error state changed: mark it with its new state.
            for (size_t n = 0; n < controllers.size(); ++n) {
                if (event.node != controllers[n]) {
                    continue;
                }
                const ErrorState state = event.state.busOff    ? ErrorState::BusOff
                                         : event.state.passive ? ErrorState::Passive
                                         : event.state.warning ? ErrorState::Warning
                                                               : ErrorState::Active;
                if (state != data->states[n]) {
                    data->states[n] = state;
                    data->changes.push_back(StateChange{event.end - data->start, data->ports[n].board,
                                                        data->ports[n].port, state});
                    if (data->changes.size() >= MaxStateChanges) {
                        data->changeSpan =
                            ThinStateChanges(data->changes, data->changeSpan, MaxStateChanges / 2);
                    }
                }
            }
        });
    }
    machine.AddTimedPart(this);
}

RunTimeline::~RunTimeline() {
    runner_.Machine().RemoveTimedPart(this);
}

void RunTimeline::RunUntil(sim::Nanos now) {
    if (now >= next_) {
        Take(now);
        next_ = now + period_;
    }
}

void RunTimeline::Finish() {
    sim::Machine& machine = runner_.Machine();
    machine.RemoveTimedPart(this);
    std::lock_guard lock(machine.Lock());
    if (!finished_) {
        finished_ = true;
        Take(machine.Now());
    }
}

void RunTimeline::Take(sim::Nanos now) {
    Data& d = *data_;
    for (size_t n = 0; n < d.ports.size(); ++n) {
        const sim::Sja1000& controller =
            runner_.Board(d.ports[n].board).Controller(static_cast<int>(d.ports[n].port));
        if (!controller.InResetMode()) {
            d.last[n].txErrors = controller.TransmitErrorCount();
            d.last[n].rxErrors = controller.ReceiveErrorCount();
        }
        // Once the library is gone, the last fill seen stays.
        if (std::optional<uint32_t> fill = runner_.RingFill(d.ports[n].board, d.ports[n].port)) {
            d.last[n].ringFill = *fill;
        }
    }
    Sample sample;
    sample.at = now - d.start;
    sample.span = now - lastAt_;
    sample.busBusy = d.busy;
    sample.ports = d.last;
    d.samples.push_back(std::move(sample));
    std::fill(d.busy.begin(), d.busy.end(), 0);
    lastAt_ = now;
    if (d.samples.size() >= MaxSamples) {
        Halve();
    }
}

sim::Nanos RunTimeline::ThinStateChanges(std::vector<StateChange>& changes, sim::Nanos span, size_t most) {
    while (changes.size() > most) {
        // A change stays unless a later one of the same port falls in its span.
        std::vector<StateChange> kept;
        for (size_t i = 0; i < changes.size(); ++i) {
            const StateChange& c = changes[i];
            bool superseded = false;
            for (size_t j = i + 1; j < changes.size() && changes[j].at / span == c.at / span; ++j) {
                if (changes[j].board == c.board && changes[j].port == c.port) {
                    superseded = true;
                    break;
                }
            }
            if (!superseded) {
                kept.push_back(c);
            }
        }
        changes = std::move(kept);
        if (changes.size() > most) {
            span *= 2;
        }
    }
    return span;
}

// Merges neighbouring samples: their spans and busy times add up, the ring fill and the
// counters keep the higher of the two, so no peak is lost.
void RunTimeline::Halve() {
    std::vector<Sample>& samples = data_->samples;
    std::vector<Sample> merged;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        Sample s = samples[i + 1];
        s.span += samples[i].span;
        for (size_t b = 0; b < s.busBusy.size(); ++b) {
            s.busBusy[b] += samples[i].busBusy[b];
        }
        for (size_t p = 0; p < s.ports.size(); ++p) {
            s.ports[p].ringFill = std::max(s.ports[p].ringFill, samples[i].ports[p].ringFill);
            s.ports[p].txErrors = std::max(s.ports[p].txErrors, samples[i].ports[p].txErrors);
            s.ports[p].rxErrors = std::max(s.ports[p].rxErrors, samples[i].ports[p].rxErrors);
        }
        merged.push_back(std::move(s));
    }
    if (samples.size() % 2 != 0) {
        merged.push_back(samples.back());
    }
    samples = std::move(merged);
    period_ *= 2;
}

namespace {

// Layout of the picture, in pixels.
constexpr double Width = 960;
constexpr double Left = 70;
constexpr double Right = 70;
constexpr double Top = 70;
constexpr double PanelHeight = 110;
constexpr double PanelGap = 40;
constexpr double Bottom = 40;
constexpr double RingScale = vorncan::RingSize;  // a ring holds at most RingSize - 1 frames
constexpr double CounterScale = 256;             // TXERR at 256 is bus-off

constexpr char LoadColour[] = "#1f77b4";
constexpr char RingColour[] = "#2ca02c";
constexpr char TxColour[] = "#d62728";
constexpr char RxColour[] = "#9467bd";
constexpr char PullColour[] = "#ff7f0e";
constexpr char StateColour[] = "#555555";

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
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string PlotSvg(const RunTimeline& timeline, const RunResult& result) {
    const std::vector<RunTimeline::Sample>& samples = timeline.Samples();
    const size_t buses = result.buses.size();
    const size_t ports = timeline.Ports().size();
    const size_t panels = buses + ports;
    const double height = Top + static_cast<double>(panels) * (PanelHeight + PanelGap) + Bottom;
    const double x0 = Left;
    const double x1 = Width - Right;
    const double seconds = std::max(SecondsOf(result.virtualEnd - result.virtualStart), 1e-9);
    const auto X = [&](sim::Nanos at) {
        return x0 + (x1 - x0) * std::clamp(SecondsOf(at) / seconds, 0.0, 1.0);
    };
    const auto panelAt = [&](size_t n) {
        const double y0 = Top + static_cast<double>(n) * (PanelHeight + PanelGap);
        return Panel{y0, y0 + PanelHeight};
    };

    std::string svg;
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(Width, 0) + "\" height=\"" +
           Num(height, 0) + "\" viewBox=\"0 0 " + Num(Width, 0) + " " + Num(height, 0) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    uint64_t frames = 0;
    for (const BusFigures& bus : result.buses) {
        frames += bus.frames;
    }
    svg += "<text x=\"" + Num(x0, 0) + "\" y=\"24\" font-size=\"16\">vorncan-sim run: " + Num(seconds, 6) +
           " s virtual, " + std::to_string(frames) + " frames</text>\n";

    const auto polyline = [&](const Panel& panel, const char* colour, double scale, auto value) {
        std::string points;
        for (const RunTimeline::Sample& s : samples) {
            points += Num(X(s.at), 1) + "," + Num(panel.Y(value(s), scale), 1) + " ";
        }
        return "<polyline fill=\"none\" stroke=\"" + std::string(colour) + "\" stroke-width=\"2\" points=\"" +
               points + "\"/>\n";
    };
    const auto frame = [&](const Panel& panel, const std::string& title, const std::string& data) {
        std::string out = "<g class=\"panel\" " + data + " data-x0=\"" + Num(x0, 1) + "\" data-x1=\"" +
                          Num(x1, 1) + "\" data-t1=\"" + Num(seconds, 9) + "\" data-y0=\"" +
                          Num(panel.y1, 1) + "\" data-y1=\"" + Num(panel.y0, 1) + "\">\n";
        out += "<rect x=\"" + Num(x0, 1) + "\" y=\"" + Num(panel.y0, 1) + "\" width=\"" + Num(x1 - x0, 1) +
               "\" height=\"" + Num(PanelHeight, 1) + "\" fill=\"none\" stroke=\"#cccccc\"/>\n";
        out += "<text x=\"" + Num(x0, 1) + "\" y=\"" + Num(panel.y0 - 6, 1) + "\">" + Escape(title) +
               "</text>\n";
        return out;
    };

    for (size_t b = 0; b < buses; ++b) {
        const Panel panel = panelAt(b);
        svg += frame(panel,
                     "bus " + result.buses[b].name + ": load in % of " + RateText(result.buses[b].bitRate),
                     "data-bus=\"" + result.buses[b].name + "\" data-v1=\"100\"");
        svg += "<text x=\"" + Num(x0 - 6, 1) + "\" y=\"" + Num(panel.y0 + 4, 1) +
               "\" text-anchor=\"end\">100 %</text>\n";
        svg += "<text x=\"" + Num(x0 - 6, 1) + "\" y=\"" + Num(panel.y1, 1) +
               "\" text-anchor=\"end\">0</text>\n";
        svg += polyline(panel, LoadColour, 1.0, [b](const RunTimeline::Sample& s) {
            return s.span == 0 ? 0.0 : static_cast<double>(s.busBusy[b]) / static_cast<double>(s.span);
        });
        svg += "</g>\n";
    }
    for (size_t p = 0; p < ports; ++p) {
        const Panel panel = panelAt(buses + p);
        const RunTimeline::PortName& name = timeline.Ports()[p];
        const std::string id = "board " + std::to_string(name.board) + " port " + std::to_string(name.port);
        svg += frame(panel,
                     id + ": ring fill (green, left, of " + Num(RingScale, 0) +
                         "), TXERR (red) and RXERR (purple, right, of 256)",
                     "data-board=\"" + std::to_string(name.board) + "\" data-port=\"" +
                         std::to_string(name.port) + "\" data-v1=\"" + Num(RingScale, 0) +
                         "\" data-counters-v1=\"256\"");
        svg += "<text x=\"" + Num(x0 - 6, 1) + "\" y=\"" + Num(panel.y0 + 4, 1) + "\" text-anchor=\"end\">" +
               Num(RingScale, 0) + "</text>\n";
        svg += "<text x=\"" + Num(x1 + 6, 1) + "\" y=\"" + Num(panel.y0 + 4, 1) + "\">256</text>\n";
        svg += "<text x=\"" + Num(x0 - 6, 1) + "\" y=\"" + Num(panel.y1, 1) +
               "\" text-anchor=\"end\">0</text>\n";
        svg += polyline(panel, RingColour, RingScale, [p](const RunTimeline::Sample& s) {
            return static_cast<double>(s.ports[p].ringFill);
        });
        svg += polyline(panel, RxColour, CounterScale, [p](const RunTimeline::Sample& s) {
            return static_cast<double>(s.ports[p].rxErrors);
        });
        svg += polyline(panel, TxColour, CounterScale, [p](const RunTimeline::Sample& s) {
            return static_cast<double>(s.ports[p].txErrors);
        });
        double labelY = panel.y0 + 14;  // each label of a panel a line below the one before
        for (const RunTimeline::StateChange& change : timeline.StateChanges()) {
            if (change.board == name.board && change.port == name.port) {
                const double x = X(change.at);
                svg += "<line class=\"state\" x1=\"" + Num(x, 1) + "\" x2=\"" + Num(x, 1) + "\" y1=\"" +
                       Num(panel.y0, 1) + "\" y2=\"" + Num(panel.y1, 1) + "\" stroke=\"" + StateColour +
                       "\" stroke-dasharray=\"3,3\"/>\n";
                const std::string state = ErrorStateName(change.state);
                svg += "<text x=\"" + Num(x + 3, 1) + "\" y=\"" + Num(labelY, 1) + "\" fill=\"" +
                       StateColour + "\">" + state + "</text>\n";
                labelY = labelY + 14 > panel.y1 ? panel.y0 + 14 : labelY + 14;
            }
        }
        svg += "</g>\n";
    }
    if (result.pulledAt && panels > 0) {
        const double x = X(*result.pulledAt - result.virtualStart);
        svg += "<line class=\"pull\" x1=\"" + Num(x, 1) + "\" x2=\"" + Num(x, 1) + "\" y1=\"" + Num(Top, 1) +
               "\" y2=\"" + Num(panelAt(panels - 1).y1, 1) + "\" stroke=\"" + PullColour +
               "\" stroke-width=\"2\"/>\n";
        svg += "<text x=\"" + Num(x + 4, 1) + "\" y=\"" + Num(Top - 32, 1) + "\" fill=\"" + PullColour +
               "\">cable of board 0 port 1 pulled</text>\n";
    }
    // A scenario's pulls and plugs, each a mark at its time across the panels, its label
    // in a row of its own so that marks close together stay readable.
    double cableLabelY = Top - 32;
    for (const CableChange& cable : result.cables) {
        if (panels == 0) {
            break;
        }
        const double x = X(cable.at);
        svg += "<line class=\"cable\" x1=\"" + Num(x, 1) + "\" x2=\"" + Num(x, 1) + "\" y1=\"" + Num(Top, 1) +
               "\" y2=\"" + Num(panelAt(panels - 1).y1, 1) + "\" stroke=\"" + PullColour +
               "\" stroke-width=\"1.5\"" + (cable.pulled ? "" : " stroke-dasharray=\"6,3\"") + "/>\n";
        svg += "<text x=\"" + Num(x + 4, 1) + "\" y=\"" + Num(cableLabelY, 1) + "\" fill=\"" + PullColour +
               "\">board " + std::to_string(cable.port.board) + " port " + std::to_string(cable.port.port) +
               (cable.pulled ? " pulled" : " plugged back") + "</text>\n";
        cableLabelY = cableLabelY + 12 > Top - 4 ? Top - 32 : cableLabelY + 12;
    }
    // The time axis under the last panel.
    const double axis = panels > 0 ? panelAt(panels - 1).y1 : Top;
    for (int tick = 0; tick <= 4; ++tick) {
        const double t = seconds * tick / 4;
        const double x = x0 + (x1 - x0) * tick / 4;
        svg += "<text x=\"" + Num(x, 1) + "\" y=\"" + Num(axis + 18, 1) + "\" text-anchor=\"middle\">" +
               Num(t, 3) + " s" + "</text>\n";
    }
    svg += "<text x=\"" + Num(x1, 1) + "\" y=\"" + Num(axis + 34, 1) +
           "\" text-anchor=\"end\">virtual time</text>\n";
    svg += "</svg>\n";
    return svg;
}

}  // namespace vornsim
