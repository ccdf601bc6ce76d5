#pragma once
// The transfer programs' command line: they take no arguments besides the choice of data
// server, "--server CHOICE" or "--server=CHOICE" (default "sim"), besides --help and --version.

#include <string>

namespace lyr::recsync {

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    std::string server = "sim";
    std::string error;  // names the argument that was not understood
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

// The usage text of `program`, line feed included.
std::string Usage(const std::string& program);

}  // namespace lyr::recsync
