#include "tools/links/slcan_links.h"

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vornsim {

namespace {

// Only a link of an earlier run is replaced at a --slcan link's path; any other file
// stays as it is, and the run does not start.
bool LinkPathFree(const std::string& path, std::FILE* messages) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::fprintf(messages, "vorncan-sim: --slcan: %s exists and is not a link; it stays as it is\n",
                     path.c_str());
        return false;
    }
    return true;
}

}  // namespace

SlcanLinks::~SlcanLinks() {
    // A link is removed only while its gateway's terminal is there to compare it with.
    RemoveLinks();
    gateways_.clear();
}

bool SlcanLinks::Check(std::FILE* messages) {
    served_.clear();
    for (const BusToolOptions::SlcanBus& want : options_.slcanBuses) {
        sim::CanBus* bus = want.bus.empty() && runner_.BusCount() > 0 ? &runner_.Bus(0) : nullptr;
        std::string names;
        for (uint32_t n = 0; n < runner_.BusCount() && bus == nullptr; ++n) {
            bus = runner_.Bus(n).Name() == want.bus ? &runner_.Bus(n) : nullptr;
        }
        for (uint32_t n = 0; n < runner_.BusCount(); ++n) {
            names += (n == 0 ? "" : ", ") + runner_.Bus(n).Name();
        }
        if (bus == nullptr) {
            std::fprintf(messages, "vorncan-sim: --slcan: no bus named %s (the buses: %s)\n",
                         want.bus.c_str(), names.c_str());
            return false;
        }
        if (Serves(*bus)) {
            std::fprintf(messages, "vorncan-sim: --slcan: bus %s is served twice\n", bus->Name().c_str());
            return false;
        }
        served_.push_back(bus);
        if (!want.link.empty() && !LinkPathFree(want.link, messages)) {
            return false;
        }
    }
    return true;
}

bool SlcanLinks::Serves(const sim::CanBus& bus) const {
    return std::find(served_.begin(), served_.end(), &bus) != served_.end();
}

bool SlcanLinks::Start(std::FILE* messages, const sim::CanBus* openBus, const std::function<void()>& onOpen) {
    for (size_t n = 0; n < options_.slcanBuses.size(); ++n) {
        const BusToolOptions::SlcanBus& want = options_.slcanBuses[n];
        sim::CanBus* bus = served_[n];
        Gateway g;
        g.bus = bus->Name();
        g.gateway =
            std::make_unique<sim::SlcanGateway>(*bus,
                                                options_.slcanBlock ? sim::SlcanGateway::FlowControl::Block
                                                                    : sim::SlcanGateway::FlowControl::Refuse,
                                                options_.slcanBaud);
        if (onOpen && bus == openBus) {
            g.gateway->Port().SetOnOpen(onOpen);
        }
        std::string error;
        if (!g.gateway->Start(error)) {
            std::fprintf(messages, "vorncan-sim: slcan gateway: %s\n", error.c_str());
            return false;
        }
        if (!want.link.empty()) {
            const bool linked = Link(g, want.link, messages);
            gateways_.push_back(std::move(g));
            if (!linked) {
                return false;
            }
            const Gateway& made = gateways_.back();
            std::fprintf(messages, "vorncan-sim: slcan gateway for bus %s on %s (%s)\n", bus->Name().c_str(),
                         made.gateway->PtyPath().c_str(), made.link.c_str());
        } else {
            std::fprintf(messages, "vorncan-sim: slcan gateway for bus %s on %s\n", bus->Name().c_str(),
                         g.gateway->PtyPath().c_str());
            gateways_.push_back(std::move(g));
        }
    }
    std::fflush(messages);
    return true;
}

// Puts the user's link at `link` to the gateway's terminal; false with the reason
// printed.
bool SlcanLinks::Link(Gateway& g, const std::string& link, std::FILE* messages) {
    if (!LinkPathFree(link, messages)) {
        return false;
    }
    unlink(link.c_str());
    if (symlink(g.gateway->PtyPath().c_str(), link.c_str()) != 0) {
        std::fprintf(messages, "vorncan-sim: --slcan: cannot link %s to %s: %s\n", link.c_str(),
                     g.gateway->PtyPath().c_str(), std::strerror(errno));
        return false;
    }
    g.link = link;
    g.linked = true;
    return true;
}

// Removes the links the run made, each only while it still points to its terminal.
void SlcanLinks::RemoveLinks() {
    for (Gateway& g : gateways_) {
        if (!g.linked) {
            continue;
        }
        char target[PATH_MAX];
        const ssize_t length = readlink(g.link.c_str(), target, sizeof target - 1);
        if (length > 0 && g.gateway &&
            std::string(target, static_cast<size_t>(length)) == g.gateway->PtyPath()) {
            unlink(g.link.c_str());
        }
        g.linked = false;
    }
}

bool SlcanLinks::AllClosedOnce() const {
    return std::all_of(gateways_.begin(), gateways_.end(),
                       [](const Gateway& g) { return g.gateway->SessionsClosed() != 0; });
}

void SlcanLinks::Stop() {
    for (Gateway& g : gateways_) {
        g.gateway->Stop();
    }
    RemoveLinks();
}

std::vector<const sim::CanNode*> SlcanLinks::Adapters() const {
    std::vector<const sim::CanNode*> adapters;
    adapters.reserve(gateways_.size());
    for (const Gateway& g : gateways_) {
        adapters.push_back(&g.gateway->Port());
    }
    return adapters;
}

std::vector<SlcanFigures> SlcanLinks::Figures() const {
    std::vector<SlcanFigures> figures;
    for (const Gateway& g : gateways_) {
        sim::SlcanGateway& gateway = *g.gateway;
        sim::SlcanPort& port = gateway.Port();
        SlcanFigures& slcan = figures.emplace_back();
        slcan.bus = g.bus;
        slcan.terminal = gateway.PtyPath();
        slcan.link = g.link;
        slcan.lineBaud = port.LineBaud();
        slcan.sessions = gateway.Sessions();
        slcan.lastSessionOpen = slcan.sessions != 0 && !gateway.HungUp();
        slcan.commands = gateway.Commands();
        slcan.commandsRefused = gateway.Refused();
        slcan.fromProgram = {port.FramesFromHost(), port.FramesClosed(), port.FramesRefused(),
                             port.FramesQueued() + gateway.FramesHeld()};
        slcan.toProgram = {gateway.FramesWritten(), port.FramesDropped(), gateway.FramesWhileClosed(),
                           gateway.FramesUnread(), gateway.FramesLeft() + port.FramesOnLine()};
        slcan.statusFlags = port.StatusFlags();
    }
    return figures;
}

}  // namespace vornsim
