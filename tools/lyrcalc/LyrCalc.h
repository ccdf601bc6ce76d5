#pragma once
// The engine's command-line tool as a library: `lyrcalc check` converts and builds one formula,
// `lyrcalc run` runs formulas block after block on the formula slots' own processing cycle
// (formula/runtime), over the simulated server in virtual time or against a server chosen as
// the programs choose theirs (suite/OpenServer) in real time, and `lyrcalc functions` prints
// the language's reference.

#include <atomic>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Result.h"
#include "platform/server/SimServer.h"

namespace lyr::lyrcalc {

struct RunOptions {
    // Input channels; empty: the simulated server's default set.
    std::vector<lyr::server::ChannelConfig> channels;
    std::vector<std::string> formulas;  // UTF-8, one slot each, in slot order
    std::vector<std::string> units;     // per formula (may be shorter: the rest have none)
    double start = 0.0;                 // server time of the first block
    double seconds = 1.0;               // run length; blocks = round(10 * seconds)
    std::optional<double> tickRate;     // processor ticks per second; measured when not given and needed
    std::string output;                 // .csv, .f32 or .wav file name; empty: none
    bool keepSamples = false;           // keep every sample in the result (tests)
    bool progress = false;              // progress on standard error (when it is a terminal)
    // A server choice as OpenServer takes it (sim, sim:CONFIG, lyrserver, lyrserver:SOCKET):
    // the run follows that server's clock from its current block, and every formula is an
    // output channel of it for as long as the run lasts. Empty: the simulated server of
    // `channels` in virtual time from `start`. `channels` and `start` must then be left empty.
    std::string server;
    // Set (by a signal handler, for example) to end the run after the current block; the
    // files are completed. May be null.
    const std::atomic<bool>* interrupt = nullptr;
};

struct FormulaRun {
    std::string text;
    std::string outputName;      // the slot's output channel on the server: "F1", "F2", ...
    int n = 0;                   // samples per block
    std::vector<float> samples;  // every block's samples in order (keepSamples)
};

struct RunResult {
    std::vector<FormulaRun> formulas;
    int blocks = 0;
    double tickRate = 0.0;  // 0 when no formula needed it and none was given
    double wallSeconds = 0.0;
    double startTime = 0.0;    // server time of the first block
    bool interrupted = false;  // ended by `interrupt` before the blocks asked for
    std::vector<std::string> outputFiles;
};

// Runs the formulas. The error names the formula (or the file) and the reason.
Result<RunResult> RunFormulas(const RunOptions& options);

// One -c option, NAME=RATE:SOURCE[,group=G][,units=U], or NAME=SOURCE for a sound-file source
// (the file's own rate), as a channel of the simulated server. A RATE that differs from a
// sound file's own rate is refused, naming both.
Result<lyr::server::ChannelConfig> ParseChannelOption(const std::string& spec);

// Formulas of a -F file: one a line, blank lines and lines starting with "#" skipped; a tab
// followed by text gives the formula's units.
struct FormulaLine {
    std::string formula;
    std::string units;
};
Result<std::vector<FormulaLine>> ReadFormulaFile(const std::string& path);

// Name of the output channel of slot `slot` (0-based): "F" + (slot + 1).
std::string OutputName(int slot);

// Ticks per second of the processor's time-stamp counter: two readings 100 ms apart,
// ((t1 - t0) / 10) * 100.
double MeasureTickRate();

// The whole program: arguments without the program name. Returns the exit status:
// 0 success, 1 `check` gave "error" or a run failed, 2 bad command line.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace lyr::lyrcalc
