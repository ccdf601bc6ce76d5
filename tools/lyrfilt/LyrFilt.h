#pragma once
// lyrfilt's core: the command line, the setup report and the filtering of a file through the
// filter cycle that the filter program's processing thread runs, one filter, blocks of 0.1 s
// of the input's rate (or --block N).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Result.h"
#include "sigfilter/FilterChain.h"

namespace lyr::lyrfilt {

enum class Command { Setup, Run };

struct Options {
    Command command = Command::Setup;
    sigfilter::InputChannel input{0.0f, {u"", 1.0f, -1.0f, 1.0f}};
    sigfilter::FilterSettings settings;
    std::string in, out;
    std::optional<long> block;
};

// What the command line asks for: options to act on, or a text to print (help, version) and
// the exit status that goes with it.
struct Parsed {
    std::optional<Options> options;
    std::string text;
    int exitCode = 0;
};

// argv[0] is the program. A bad command line gives an Error naming the option and the value.
[[nodiscard]] Result<Parsed> ParseCommandLine(const std::vector<std::string>& args);

[[nodiscard]] const char* Usage();

// Sets the filter up and prints the report to `out`; every setting the setup changed (clamped
// into its band) is named on `err` with the value asked and the value used.
int RunSetup(const Options& o, std::FILE* out, std::FILE* err);

// Filters the input file into the output file; progress on `err` when it is a terminal.
// Refuses an output that is the input file (same device and inode, however named).
[[nodiscard]] Status RunFile(const Options& o, std::FILE* err);

}  // namespace lyr::lyrfilt
