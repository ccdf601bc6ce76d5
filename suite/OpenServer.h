#pragma once
// A program's choice of data server, made once at start, turned into a connection.
//
// Choices: "sim" (or empty): the simulated server with its default channels;
//          "sim:CONFIGFILE": the simulated server with the channels of that file;
//          "lyrserver": the shared lyrserver daemon at this user's default socket;
//          "lyrserver:SOCKET": the daemon listening at SOCKET.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/server/SimServer.h"
#include "suite/Srvctrl1.h"

namespace lyr::suite {

// Owns the server (when it runs in this process) and the program's connection to it.
struct ServerConnection {
    std::unique_ptr<server::SimServer> sim;  // null for servers outside the process
    // Remarks on the configuration's files (a recording cut short), also written to standard error.
    std::vector<std::string> notices;
    CSrvctrl1 control;  // declared last: closed before the server goes
};

// nullptr and `error` set (naming the choice or the configuration's bad line) on failure.
std::unique_ptr<ServerConnection> OpenServer(
    std::string_view choice, std::string* error,
    server::SimServer::ClockMode clock = server::SimServer::ClockMode::RealTime);

}  // namespace lyr::suite
