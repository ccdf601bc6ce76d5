// lyrfilt: the filter program's chain for one filter on the command line (see LyrFilt.h and
// lyrfilt --help).

#include <cstdio>
#include <string>
#include <vector>

#include "platform/cli/Cli.h"
#include "tools/lyrfilt/LyrFilt.h"

int main(int argc, char** argv) {
    using namespace lyr;
    const std::vector<std::string> args(argv, argv + argc);
    auto parsed = lyrfilt::ParseCommandLine(args);
    if (!parsed) return cli::UsageError("lyrfilt", parsed.error().reason);
    if (!parsed->options) {
        std::fputs(parsed->text.c_str(), stdout);
        return parsed->exitCode;
    }
    const lyrfilt::Options& o = *parsed->options;
    if (o.command == lyrfilt::Command::Setup) return lyrfilt::RunSetup(o, stdout, stderr);
    const Status st = lyrfilt::RunFile(o, stderr);
    if (!st) {
        std::fprintf(stderr, "lyrfilt: %s\n", st.error().reason.c_str());
        return cli::kExitFailure;
    }
    return cli::kExitOk;
}
