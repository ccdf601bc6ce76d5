/*
 * Turns argv into a CommandLine and builds the usage text. Parsing goes left to right and stops at
 * the first argument it cannot take, with the error text filled in; until then a later argument
 * overrides an earlier one, so "--help --version" ends as Version.
 */
#include "recsync/common/CommandLine.h"

#include <string_view>

namespace lyr::recsync {

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            line.action = CommandLine::Action::Help;
        } else if (arg == "--version") {
            line.action = CommandLine::Action::Version;
        } else if (arg == "--server") {
            if (i + 1 >= argc) {
                line.action = CommandLine::Action::Error;
                line.error = "--server needs a value";
                return line;
            }
            // The increment consumes the value, so the loop does not read it as an argument of its
            // own.
            line.server = argv[++i];
        } else if (arg.starts_with("--server=")) {
            // Skips the 9 characters of "--server="; nothing after them gives an empty server, not
            // an error.
            line.server = arg.substr(9);
        } else {
            line.action = CommandLine::Action::Error;
            line.error = "unknown argument \"" + std::string(arg) + "\"";
            return line;
        }
    }
    return line;
}

std::string Usage(const std::string& program) {
    return "usage: " + program +
           " [--server CHOICE]\n"
           "  CHOICE: sim (default: the simulated server) or sim:CONFIGFILE\n"
           "  Configuration folder: the suite's \"DirConfig\" ($LYR_DIR_CONFIG).\n"
           "  Devices: $LYR_LADC_REGISTRY or ladc_devices.cfg in the configuration folder.\n";
}

}  // namespace lyr::recsync
