#pragma once
// lyrplot as a library: renders channels to a PNG without a display, from a CSV file (a time
// column and one column per channel, as lyrcalc run and lyrfilt run write them), from raw
// float32 files, or straight from a formula run over the simulated server.

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/base/Result.h"
#include "suite/widgets/PlotData.h"

namespace lyr::lyrplot {

struct Channel {
    std::string name;
    std::string units;   // from a CSV header cell "NAME [UNITS]"; may be empty
    double rate = 0.0;   // Hz
    double start = 0.0;  // server time of the first sample
    std::vector<float> samples;
};

// A CSV text: a header line (names, "NAME [UNITS]" giving units; a first column named "time"
// or "t" gives the times) and rows of numbers; an empty cell means the column has no sample at
// that row; cells in double quotes may hold commas. Without a time
// column the rows are samples at `rate`. A column's rate comes from the times of its cells.
Result<std::vector<Channel>> ParseCsv(std::string_view text, double rate, const std::string& source);
// Raw little-endian float32 samples at `rate`.
Result<Channel> ParseF32(std::string_view bytes, double rate, const std::string& name);

// The channels of a file by its kind: a sound file (.wav, .flac, ...; every channel at the
// file's rate with its labels), raw float32 (.f32, at `rate`) or CSV.
Result<std::vector<Channel>> LoadFile(const std::string& path, double rate);

// The whole program: arguments without the program name; returns the exit status (0 done,
// 1 a file could not be read or written or a formula failed, 2 bad command line).
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace lyr::lyrplot
