#pragma once
// The files `lyrcalc run -o` writes: a CSV table, raw float32 files, or a float32 WAV.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Result.h"

namespace lyr::lyrcalc {

// What an output needs to know of each formula.
struct OutputColumn {
    std::string name;     // "F1"
    std::string formula;  // the formula text
    std::string units;    // may be empty
    int n = 0;            // samples per block
};

class OutputFile {
public:
    virtual ~OutputFile() = default;
    // One block of every formula, in slot order, at block time t.
    virtual Status Block(double t, const std::vector<const float*>& blocks) = 0;
    // Flushes and closes; the file is complete only after this succeeded.
    virtual Status Close() = 0;
};

// The kind follows the extension: ".csv", ".f32" (one file per formula, the slot number before
// the extension) or ".wav" (one channel per formula; every formula must run at one rate).
// An Error names the file and why.
Result<std::unique_ptr<OutputFile>> OpenOutput(const std::string& path, const std::vector<OutputColumn>& columns);

// Whether `path` has one of the extensions above.
bool IsOutputName(const std::string& path);

// The raw float32 file of slot `slot` (0-based) for -o PATH.f32: PATH + (slot + 1) + ".f32".
std::string F32PathFor(const std::string& path, int slot);

// A CSV field: quoted (quotes doubled) when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& text);

}  // namespace lyr::lyrcalc
