#pragma once
// The engine's command-line tool as a library: `lyrcalc check` converts one formula,
// `lyrcalc run` runs formulas over the simulated server in virtual time, block after block,
// as a formula slot's processing cycle does.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/server/SimServer.h"

namespace lyr::lyrcalc {

struct RunOptions {
    // Input channels; empty: the simulated server's default set.
    std::vector<lyr::server::ChannelConfig> channels;
    std::vector<std::string> formulas;  // UTF-8, one slot each, in slot order
    double start = 0.0;                 // server time of the first block
    double seconds = 1.0;               // run length; blocks = round(10 * seconds)
    std::optional<double> tickRate;     // processor ticks per second; measured when not given
    std::string output;                 // .csv or .f32 file name; empty: none
    bool keepSamples = false;           // keep every sample in the result (tests)
};

struct FormulaRun {
    std::string text;
    std::string outputName;      // the slot's output channel on the server: "F1", "F2", ...
    int n = 0;                   // samples per block
    std::vector<float> samples;  // every block's samples in order
};

struct RunResult {
    std::vector<FormulaRun> formulas;
    int blocks = 0;
    double tickRate = 0.0;
    double wallSeconds = 0.0;
};

// Runs the formulas. On failure returns false and `error` names the formula (or the
// option) and the reason.
[[nodiscard]] bool RunFormulas(const RunOptions& options, RunResult* result, std::string* error);

// One -c option, NAME=RATE:SOURCE[,group=G][,units=U], as a channel of the simulated server.
std::optional<lyr::server::ChannelConfig> ParseChannelOption(const std::string& spec, std::string* error);

// Name of the output channel of slot `slot` (0-based): "F" + (slot + 1).
std::string OutputName(int slot);

// Ticks per second of the processor's time-stamp counter: two readings 100 ms apart,
// ((t1 - t0) / 10) * 100.
double MeasureTickRate();

// The whole program: arguments without the program name. Returns the exit status:
// 0 success, 1 `check` gave "error", 2 bad command line, 3 a formula failed to run.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace lyr::lyrcalc
