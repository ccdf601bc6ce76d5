#pragma once
// The channel table files of the configuration folder: the channel table "tabconfig.cfg"
// (one line per channel of all devices, numbered 1..N in enumeration order), its work file
// "tabconfig.tmp", and one device table per device. Single-byte Windows-1251 text, lines
// ending with a line feed; the first line is a header that readers skip. Every further line
// holds nine tab-separated fields: num, sense, convert, ampl, preampl, refer, afch, dc,
// comment (the channel name, up to the line end).

#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace lyr::recsync {

inline constexpr std::string_view kChannelTableFile = "tabconfig.cfg";
inline constexpr std::string_view kWorkTableFile = "tabconfig.tmp";

inline constexpr int kDeviceTypes = 30;    // types 0..29
inline constexpr int kDeviceNumbers = 30;  // numbers 0..29
inline constexpr int kRecorderType = 12;

// "мВ" in Windows-1251.
inline constexpr std::string_view kUnitMillivolt = "\xEC\xC2";

// The column header line, line feed included.
std::string_view HeaderLine();

// "\t0.001\tмВ\t1\t0\t0.001\t0\t0\tСигнал <n>" in Windows-1251: a default line without its
// number and line end.
std::string DefaultRest(int n);
// "<n>" + DefaultRest(n) + "\n".
std::string DefaultLine(int n);

// The file key of a device: its number for types below 8, its serial number otherwise.
int FileKey(int type, int number, int serial);
// "%stab%02d%04d.cfg" with the folder (ending with a separator), the type and the key.
std::string DeviceTableName(const std::string& folder, int type, int key);

// "<n>", then `rest` with a tab put in front when it does not begin with one (so the number
// never runs into the rest's first field), then a line feed unless `rest` ends with one.
std::string NumberedLine(int n, std::string_view rest);

// `value` printed with `format` ("%f" or "%g") when that text reads back as the same float;
// otherwise printed with nine significant digits, which always read back exactly.
std::string FormatLossless(const char* format, float value);

// Control characters (tab and line feed among them) replaced by spaces, so that a text from a
// recorder stays inside its field and its line.
std::string WithoutControls(std::string_view text);

// Reads one line; the line feed is not part of the result, a carriage return before it is
// kept. nullopt at the end of the input. A line longer than `maxBytes` is read whole and only
// its first `maxBytes` bytes are returned, so the rest never shows up as another line.
std::optional<std::string> ReadLine(std::istream& in, size_t maxBytes);

// Writes `content` as the whole of `path`, through a temporary file beside it that replaces
// `path` only once completely written; on failure `path` is unchanged and `error` says why.
[[nodiscard]] bool ReplaceFile(const std::string& path, std::string_view content, std::string* error);

}  // namespace lyr::recsync
