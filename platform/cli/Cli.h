#pragma once
// Command-line conventions shared by every program in build/bin:
// - `--help`/`-h` (also after a subcommand) print the usage on standard output, exit 0;
// - `--version` prints "PROGRAM VERSION", exit 0;
// - a bad command line prints one line naming the option and the value, exit 2;
// - a failure of the work itself exits 1.
// Numbers are parsed strictly: the whole text must be the number, within the range asked,
// with no silent wrap-around or truncation.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/base/Result.h"

namespace lyr::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

inline constexpr const char* kVersion = "0.1";

bool IsHelp(std::string_view arg);
bool IsVersion(std::string_view arg);
// Prints "PROGRAM 0.1" on standard output.
void PrintVersion(const char* program);

// Decimal integer, optionally signed, or 0x-prefixed hexadecimal; [min, max] inclusive.
Result<std::int64_t> ParseInteger(std::string_view text, std::int64_t min, std::int64_t max);
Result<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t min, std::uint64_t max);
// Finite decimal number (exponent allowed); [min, max] inclusive.
Result<double> ParseReal(std::string_view text, double min, double max);

// Text safe for a terminal: printable ASCII and valid UTF-8 pass, everything else as \xNN,
// so an error message never echoes raw binary bytes from a file.
std::string Escape(std::string_view text);

// Prints "PROGRAM: option OPTION: REASON" on standard error and returns kExitUsage.
int UsageError(const char* program, std::string_view option, const Error& error);
int UsageError(const char* program, std::string_view message);

// Progress of a long run on standard error, only when standard error is a terminal:
// "DONE of TOTAL s (RATE x real time)" rewritten in place at most a few times a second.
class Progress {
public:
    Progress(double totalSeconds);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Update(double doneSeconds);
    void Finish();

    bool enabled() const { return m_enabled; }

private:
    double m_total;
    double m_startWall;
    double m_lastPrint = -1.0;
    bool m_enabled;
    bool m_finished = false;
};

}  // namespace lyr::cli
