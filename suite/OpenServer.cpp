#include "suite/OpenServer.h"

#include <algorithm>
#include <cstdio>

namespace lyr::suite {

std::unique_ptr<ServerConnection> OpenServer(std::string_view choice, std::string* error,
                                             server::SimServer::ClockMode clock) {
    using server::SimServer;
    std::vector<server::ChannelConfig> channels;
    if (choice.empty() || choice == "sim") {
        channels = SimServer::DefaultChannels();
    } else if (choice.substr(0, 4) == "sim:") {
        const std::string path(choice.substr(4));
        if (path.empty()) {
            if (error) *error = "server 'sim:' names no configuration file";
            return nullptr;
        }
        auto parsed = SimServer::ParseConfigFile(path, error);
        if (!parsed) return nullptr;
        channels = std::move(*parsed);
    } else {
        if (error) *error = "unknown server '" + std::string(choice) + "' (expected sim or sim:CONFIGFILE)";
        return nullptr;
    }
    std::vector<std::string> notices;
    for (const auto& c : channels)
        if (!c.source.notice.empty() && std::find(notices.begin(), notices.end(), c.source.notice) == notices.end())
            notices.push_back(c.source.notice);
    for (const auto& n : notices) std::fprintf(stderr, "%s\n", n.c_str());
    SimServer::Options options;
    options.clock = clock;
    auto sim = SimServer::Create(std::move(channels), std::move(options), error);
    if (!sim) return nullptr;
    auto out = std::make_unique<ServerConnection>();
    out->control = CSrvctrl1(sim->OpenControl());
    out->sim = std::move(sim);
    out->notices = std::move(notices);
    return out;
}

}  // namespace lyr::suite
