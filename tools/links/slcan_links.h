// The slcan gateways: each bus a --slcan names served as an adapter on a pseudo-
// terminal, with the user's symbolic link to it where one was asked for.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/io/slcan_gateway.h"
#include "tools/links/tool_figures.h"
#include "tools/run/bus_tool_options.h"
#include "tools/run/runner.h"

namespace vornsim {

class SlcanLinks {
  public:
    SlcanLinks(Runner& runner, const BusToolOptions& options) : runner_(runner), options_(options) {}
    // Removes the links still there, then stops the gateways.
    ~SlcanLinks();
    SlcanLinks(const SlcanLinks&) = delete;
    SlcanLinks& operator=(const SlcanLinks&) = delete;

    // Finds the bus each --slcan serves and checks its link's path, before any output
    // is opened: a refused run leaves every file as it was. False with the reason
    // printed on `messages`.
    bool Check(std::FILE* messages);
    // True when a --slcan serves `bus` (after Check).
    bool Serves(const sim::CanBus& bus) const;
    // Starts one gateway for each bus asked for, in the order asked; each terminal's
    // path goes to `messages`, with the user's link to it. `onOpen` runs (machine lock
    // held) each time a program opens the channel of the gateway on `openBus`.
    bool Start(std::FILE* messages, const sim::CanBus* openBus, const std::function<void()>& onOpen);
    // No gateway serves.
    bool Empty() const { return gateways_.empty(); }
    // Every terminal has been opened and closed again at least once.
    bool AllClosedOnce() const;
    // Stops the gateways and removes the links.
    void Stop();
    std::vector<SlcanFigures> Figures() const;
    // The adapter of each gateway started, in the order asked.
    std::vector<const sim::CanNode*> Adapters() const;

  private:
    struct Gateway {
        std::unique_ptr<sim::SlcanGateway> gateway;
        std::string bus;
        std::string link;     // the user's path to the terminal
        bool linked = false;  // the link is there, to be removed at the end
    };

    bool Link(Gateway& g, const std::string& link, std::FILE* messages);
    void RemoveLinks();

    Runner& runner_;
    const BusToolOptions& options_;
    std::vector<sim::CanBus*> served_;  // per --slcan, in its order
    std::vector<Gateway> gateways_;
};

}  // namespace vornsim
