/*
 * Turns command-line text into range-checked numbers, makes text printable, and writes error and
 * progress lines to standard error. The parsers return a Result whose Error already quotes the
 * whole input through Escape; the UsageError overload that takes an option prints that reason and
 * gives back the exit code. Signed parsing goes through ParseUnsigned and then applies sign and
 * range itself. Only a Progress object keeps state between calls.
 */
#include "platform/cli/Cli.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace lyr::cli {
namespace {

std::string Quoted(std::string_view text) { return "\"" + Escape(text) + "\""; }

double WallSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ParseInteger recognises this error by the word "outside" in its reason, so the two must change
// together.
Error OutOfRange(std::string_view text, const std::string& low, const std::string& high) {
    return Error(ErrorCode::InvalidArgument, Quoted(text) + " is outside " + low + ".." + high);
}

// Length in bytes of the valid UTF-8 sequence at the start of s, 0 when it is not one.
std::size_t Utf8Length(std::string_view s) {
    // Needs at least one byte; Escape calls this only while text remains.
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
    if (len == 0 || s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
    // len is at least 2 here, so s[1] exists. For these lead bytes the second byte alone decides:
    // ED A0 80 would encode U+D800, a surrogate.
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
    return len;
}

}  // namespace

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }
bool IsVersion(std::string_view arg) { return arg == "--version"; }
void PrintVersion(const char* program) { std::printf("%s %s\n", program, kVersion); }

Result<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t min, std::uint64_t max) {
    std::string_view digits = text;
    int base = 10;
    // A bare "0x" is too short for the prefix, stays decimal and fails below because parsing stops
    // at the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    if (digits.empty() || digits[0] == '+' || digits[0] == '-')
        return Error(ErrorCode::InvalidArgument, Quoted(text) + " is not a non-negative whole number");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec == std::errc::result_out_of_range) return OutOfRange(text, std::to_string(min), std::to_string(max));
    // A parse that stops early, as at the x of "524288x", is refused rather than cut to 524288.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return Error(ErrorCode::InvalidArgument, Quoted(text) + " is not a non-negative whole number");
    if (value < min || value > max) return OutOfRange(text, std::to_string(min), std::to_string(max));
    return value;
}

Result<std::int64_t> ParseInteger(std::string_view text, std::int64_t min, std::int64_t max) {
    bool negative = !text.empty() && text[0] == '-';
    std::string_view rest = text;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
    if (rest.empty() || rest[0] == '+' || rest[0] == '-')
        return Error(ErrorCode::InvalidArgument, Quoted(text) + " is not a whole number");
    // Parsed over the full unsigned range, so that the caller's bounds are applied only with the
    // sign in place. The errors are made anew below to quote text with its sign, not rest.
    auto magnitude = ParseUnsigned(rest, 0, std::numeric_limits<std::uint64_t>::max());
    if (!magnitude) {
        if (magnitude.error().reason.find("outside") != std::string::npos)
            return OutOfRange(text, std::to_string(min), std::to_string(max));
        return Error(ErrorCode::InvalidArgument, Quoted(text) + " is not a whole number");
    }
    const std::uint64_t m = *magnitude;
    // Negative values reach one further than positive ones: 2^63 against 2^63 - 1. A magnitude of
    // exactly 2^63 returns the minimum directly, since it does not fit the signed type to be
    // negated.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (m > limit) return OutOfRange(text, std::to_string(min), std::to_string(max));
    const std::int64_t value =
        negative ? (m == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m))
                 : static_cast<std::int64_t>(m);
    if (value < min || value > max) return OutOfRange(text, std::to_string(min), std::to_string(max));
    return value;
}

Result<double> ParseReal(std::string_view text, double min, double max) {
    std::string_view body = text;
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    double value = 0.0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (body.empty() || ec == std::errc::invalid_argument || end != body.data() + body.size())
        return Error(ErrorCode::InvalidArgument, Quoted(text) + " is not a number");
    auto show = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", v);
        return std::string(buf);
    };
    // from_chars reads "nan" and "inf" as numbers, and a NaN would pass both range comparisons
    // below.
    if (ec == std::errc() && !std::isfinite(value))
        return Error(ErrorCode::InvalidArgument, Quoted(text) + " is not a finite number");
    // On overflow value is still 0.0, so "1e400" with the range 0..1e6 would pass without the ec
    // test.
    if (ec == std::errc::result_out_of_range || value < min || value > max)
        return OutOfRange(text, show(min), show(max));
    return value;
}

std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            text.remove_prefix(1);
            continue;
        }
        if (c >= 0x80) {
            const std::size_t len = Utf8Length(text);
            if (len > 0) {
                out.append(text.substr(0, len));
                text.remove_prefix(len);
                continue;
            }
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        out += buf;
        // Only one byte is consumed, so the bytes after a bad lead byte are judged afresh: ED A0
        // 80 becomes three escapes.
        text.remove_prefix(1);
    }
    return out;
}

int UsageError(const char* program, std::string_view option, const Error& error) {
    // reason is printed as it is, because the parsers have already escaped the value they quote in
    // it.
    std::fprintf(stderr, "%s: option %s: %s\n", program, Escape(option).c_str(), error.reason.c_str());
    return kExitUsage;
}

int UsageError(const char* program, std::string_view message) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", program, Escape(message).c_str(), program);
    return kExitUsage;
}

Progress::Progress(double totalSeconds)
    : m_total(totalSeconds), m_startWall(WallSeconds()), m_enabled(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { Finish(); }

void Progress::Update(double doneSeconds) {
    if (!m_enabled || m_finished) return;
    const double now = WallSeconds();
    // m_lastPrint starts at -1, which lets the first call print at once; later ones wait at least
    // 0.25 s.
    if (m_lastPrint >= 0.0 && now - m_lastPrint < 0.25) return;
    m_lastPrint = now;
    const double elapsed = now - m_startWall;
    const double rate = elapsed > 0.0 ? doneSeconds / elapsed : 0.0;
    // The two trailing spaces wipe what a slightly longer line left behind.
    std::fprintf(stderr, "\r%.1f of %.1f s (%.1fx real time)  ", doneSeconds, m_total, rate);
    std::fflush(stderr);
}

// Takes effect once, whether called directly or by the destructor, and later updates are ignored.
// The newline is needed only if a progress line stands on the terminal.
void Progress::Finish() {
    if (!m_enabled || m_finished) return;
    m_finished = true;
    if (m_lastPrint >= 0.0) std::fputs("\n", stderr);
}

}  // namespace lyr::cli
