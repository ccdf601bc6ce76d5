/*
 * Turns the text of a server choice into a connection by one of two routes. The daemon route wraps
 * a client object and returns straight away, leaving sim null. The simulator route first settles
 * on a channel list, reports its distinct notices, then creates the server and opens a control on
 * it.
 */
#include "suite/OpenServer.h"

#include <algorithm>
#include <cstdio>

#include "platform/server/shm/ShmServer.h"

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
    } else if (choice == "lyrserver" || choice.substr(0, 10) == "lyrserver:") {
        // The shared daemon: the connection is made (and remade) in the background, so a
        // program started before the server finds it once it runs.
        const std::string socket(choice.size() > 10 ? choice.substr(10) : std::string_view());
        // Length 10 is the bare prefix with its colon. Plain "lyrserver" has 9 characters, so it
        // passes this test with an empty socket text.
        if (choice.size() == 10) {
            if (error) *error = "server 'lyrserver:' names no socket";
            return nullptr;
        }
        auto out = std::make_unique<ServerConnection>();
        out->control = CSrvctrl1(std::make_unique<server::shm::ShmServer>(socket));
        return out;
    } else {
        if (error)
            *error = "unknown server '" + std::string(choice) +
                     "' (expected sim, sim:CONFIGFILE, lyrserver or lyrserver:SOCKET)";
        return nullptr;
    }
    std::vector<std::string> notices;
    // Several channels can carry the same notice, so each text is kept once, in order of first
    // appearance. This has to precede Create, which takes the channels away by move.
    for (const auto& c : channels)
        if (!c.source.notice.empty() && std::find(notices.begin(), notices.end(), c.source.notice) == notices.end())
            notices.push_back(c.source.notice);
    for (const auto& n : notices) std::fprintf(stderr, "%s\n", n.c_str());
    SimServer::Options options;
    options.clock = clock;
    auto sim = SimServer::Create(std::move(channels), std::move(options), error);
    if (!sim) return nullptr;
    auto out = std::make_unique<ServerConnection>();
    // The control is opened while the local pointer still owns the server; after the move below,
    // sim would be null.
    out->control = CSrvctrl1(sim->OpenControl());
    out->sim = std::move(sim);
    out->notices = std::move(notices);
    return out;
}

}  // namespace lyr::suite
