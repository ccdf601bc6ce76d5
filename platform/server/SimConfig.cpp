// The simulated server's channel configuration: the text syntax (docs/simserver.md), the
// built-in default set and the range checks shared by the parser and SimServer::Create.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "platform/server/SimServer.h"
#include "platform/text/TextUtf.h"

namespace lyr::server {
namespace {

// ParseConfigFile compares the file size with this before it reads anything. A file of exactly
// 1048576 bytes still passes, and text handed straight to ParseConfig is not measured.
constexpr size_t kMaxConfigBytes = size_t{1} << 20;
// Counted in UTF-16 units after conversion, not in UTF-8 bytes; it bounds both the channel name
// and the units text.
constexpr size_t kMaxNameLength = 256;

// The result is a view into the caller's text, so it lives no longer than that text. The casts are
// needed because isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string Shown(std::string_view s) {
    // Messages quote the bad text; keep them one line and short.
    std::string out;
    // The limit is in bytes: a text of 81 bytes is shown as its first 80 followed by "...". Line
    // ends and tabs become '?', which keeps the message on one line.
    for (char c : s.substr(0, 80)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    if (s.size() > 80) out += "...";
    return out;
}

// On false, v may already have changed: "50Hz" stores 50 and then fails because the text was not
// used up.
bool ParseNumber(std::string_view s, double& v) {
    s = Trim(s);
    // from_chars does not accept a leading '+', so it is taken off here.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The pointer check refuses trailing text. The finite check is needed because from_chars also
    // reads "inf" and "nan".
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(v);
}

// The range is that of Int itself, since from_chars reports overflow: 2147483648 fails for an
// int32_t. An unsigned Int also refuses a minus sign. Narrower limits are up to the caller.
template <class Int>
bool ParseInt(std::string_view s, Int& v) {
    s = Trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Removes the quotes of a "..." text (escapes \" and \\); text without quotes is returned as is.
bool Unquote(std::string_view raw, std::string& out, std::string& why) {
    out.clear();
    // Text that does not start with a quote may not hold one later either, so ab"c is an error and
    // not a name with a quote in it.
    if (raw.empty() || raw.front() != '"') {
        if (raw.find('"') != std::string_view::npos) {
            why = "stray quote in '" + Shown(raw) + "'";
            return false;
        }
        out.assign(raw);
        return true;
    }
    for (size_t i = 1; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) {
            out.push_back(raw[++i]);
        } else if (c == '"') {
            // The closing quote has to be the last character, so "ab"cd is refused. On failure,
            // out holds the part read so far and must not be used.
            if (i + 1 != raw.size()) {
                why = "text after the closing quote in '" + Shown(raw) + "'";
                return false;
            }
            return true;
        } else {
            out.push_back(c);
        }
    }
    why = "unterminated quote in '" + Shown(raw) + "'";
    return false;
}

// Splits one entry into tokens at blanks outside quotes and parentheses; tokens keep their
// quotes. False (with `why`) for an unterminated quote or unbalanced parentheses.
bool Tokenize(std::string_view entry, std::vector<std::string_view>& tokens, std::string& why) {
    // The tokens are views into entry, which must outlive them; they are appended to whatever the
    // vector already holds.
    size_t i = 0;
    while (i < entry.size()) {
        while (i < entry.size() && std::isspace(static_cast<unsigned char>(entry[i]))) ++i;
        if (i >= entry.size()) break;
        const size_t start = i;
        int depth = 0;
        bool quoted = false;
        // A blank ends the token only outside quotes and at depth 0. So source=sine(50, 2) stays
        // one token despite the blank after the comma, and so does units="m / s".
        for (; i < entry.size(); ++i) {
            const char c = entry[i];
            if (quoted) {
                if (c == '\\' && i + 1 < entry.size())
                    ++i;
                else if (c == '"')
                    quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                // Checked at once and not at the end of the token, because a later '(' would bring
                // the depth back to 0 and hide the error, as in a)b(.
                if (--depth < 0) {
                    why = "unbalanced ')'";
                    return false;
                }
            } else if (depth == 0 && std::isspace(static_cast<unsigned char>(c))) {
                break;
            }
        }
        if (quoted) {
            why = "unterminated quote";
            return false;
        }
        if (depth != 0) {
            why = "missing ')'";
            return false;
        }
        tokens.push_back(entry.substr(start, i - start));
    }
    return true;
}

// One channel definition with the line it stands on, counted from 1. Entries separated by ';' on
// one line share that number, which ParseConfig puts in front of its messages.
struct Entry {
    size_t line;
    std::string text;
};

// Cuts the text into entries at line ends and at ';' outside quotes and parentheses, and drops
// comments ('#' outside quotes to the end of the line).
std::vector<Entry> SplitEntries(std::string_view text) {
    std::vector<Entry> out;
    size_t line = 1;
    std::string cur;
    bool quoted = false;
    bool comment = false;
    int depth = 0;
    // Entries that hold only blanks are dropped here, so empty lines, comment lines and a trailing
    // ';' yield nothing.
    auto flush = [&] {
        if (!Trim(cur).empty()) out.push_back({line, cur});
        cur.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A line end closes the entry whatever state it is in. Flushing comes before the increment
        // so that the entry gets its own line number. Resetting the quote and depth keeps an
        // unclosed quote from swallowing the following lines; Tokenize then reports it for the
        // line where it stands.
        if (c == '\n') {
            flush();
            ++line;
            quoted = comment = false;
            depth = 0;
            continue;
        }
        if (comment || c == '\r') continue;
        if (quoted) {
            // The escaped character is copied together with its backslash, so \" does not end the
            // quote; Unquote resolves the escape later. A backslash at the end of a line does not
            // take the newline with it, otherwise the line count would slip.
            if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
                cur.push_back(c);
                cur.push_back(text[++i]);
                continue;
            }
            // The quotes themselves stay in the entry, because Tokenize and Unquote still need
            // them.
            if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '#') {
            comment = true;
            continue;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == ';' && depth <= 0) {
            flush();
            continue;
        }
        cur.push_back(c);
    }
    // The last entry need not end with a newline or ';'.
    flush();
    return out;
}

// Splits the arguments of a source at commas outside quotes.
std::vector<std::string_view> SplitArgs(std::string_view s) {
    // The result has at least one element: an empty text gives one empty argument, and "50," gives
    // "50" and an empty one. ParseSource relies on this when it counts arguments. Quotes stay on
    // the arguments for Unquote to remove.
    std::vector<std::string_view> out;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Inside quotes the character after a backslash is skipped, so an escaped quote does not
        // end the quoted part and a comma after it does not split.
        if (quoted && s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            quoted = !quoted;
        else if (!quoted && s[i] == ',') {
            out.push_back(Trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    out.push_back(Trim(s.substr(start)));
    return out;
}

// Returns false in each case so that a check can end with return Fail(...). With a null error the
// text is dropped and only the result tells of the failure.
bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

bool FloatField(std::string_view value, float& out, std::string& why) {
    double d = 0;
    // The size is checked while the value is still a double, because converting one outside the
    // range of float is undefined. 1e39, for example, is a finite double but too large for a
    // float.
    if (!ParseNumber(value, d) || std::fabs(d) > std::numeric_limits<float>::max()) {
        why = "'" + Shown(value) + "' is not a finite number";
        return false;
    }
    out = static_cast<float>(d);
    return true;
}

}  // namespace

std::vector<ChannelConfig> SimServer::DefaultChannels() {
    // The fields not set here, such as mode, reference and factor, keep the defaults of
    // ChannelConfig.
    auto make = [](std::u16string name, float rate, int32_t group, SourceSpec::Kind kind, double f, double amp) {
        ChannelConfig c;
        c.name = std::move(name);
        c.units = u"V";
        c.rate = rate;
        c.minLevel = -10.0f;
        c.maxLevel = 10.0f;
        c.deviceNumber = group;
        c.source.kind = kind;
        c.source.frequency = f;
        c.source.amplitude = amp;
        return c;
    };
    return {make(u"U1", 10000.0f, 1, SourceSpec::Kind::Sine, 50.0, 1.0),
            make(u"U2", 10000.0f, 1, SourceSpec::Kind::Sine, 120.0, 0.5),
            make(u"U3", 1000.0f, 0, SourceSpec::Kind::Triangle, 10.0, 2.0)};
}

// ParseConfig does not call this and makes its own checks field by field, so a limit changed here
// has to be changed there as well. Configurations built in code are checked here when they pass
// through Create or AddInputChannel.
bool SimServer::ValidateChannel(const ChannelConfig& c, std::string* error) {
    const std::string name = "channel '" + Shown(Utf16ToUtf8(c.name)) + "': ";
    if (c.name.empty()) return Fail(error, "channel without a name");
    // The finite test is not redundant: a NaN rate would pass both comparisons, since each is
    // false for NaN.
    if (!std::isfinite(c.rate) || c.rate <= 0.0f || c.rate > static_cast<float>(kMaxRate))
        return Fail(error, name + "field 'rate': " + std::to_string(c.rate) + " is not in (0, 1000000] Hz");
    const std::pair<const char*, float> levels[] = {
        {"min", c.minLevel}, {"max", c.maxLevel}, {"ref", c.reference}, {"factor", c.factor}};
    for (const auto& [field, v] : levels)
        if (!std::isfinite(v)) return Fail(error, name + "field '" + field + "' is not a finite number");
    const SourceSpec& s = c.source;
    if (!std::isfinite(s.frequency) || !std::isfinite(s.amplitude) || !std::isfinite(s.phase))
        return Fail(error, name + "field 'source': parameters must be finite numbers");
    // Noise uses the amplitude as its sigma, so a negative value is refused for this kind alone; a
    // sine may have one.
    if (s.kind == SourceSpec::Kind::Noise && s.amplitude < 0.0)
        return Fail(error, name + "field 'source': noise sigma must not be negative");
    // A file source has to be loaded before it is validated, which is why Create and
    // AddInputChannel call LoadFileSource first.
    if (s.kind == SourceSpec::Kind::File && (!s.samples || s.samples->empty()))
        return Fail(error, name + "field 'source': file '" + s.path + "' is not loaded");
    return true;
}

std::optional<SourceSpec> SimServer::ParseSource(std::string_view text, std::string* error) {
    text = Trim(text);
    const size_t open = text.find('(');
    // back() is safe here because a found '(' means the text is not empty.
    if (open == std::string_view::npos || text.back() != ')') {
        Fail(error, "source '" + Shown(text) + "' is not of the form kind(arguments)");
        return std::nullopt;
    }
    std::string kind(Trim(text.substr(0, open)));
    for (auto& ch : kind) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Takes what lies between the first '(' and the final ')'. For "sine(50,2)", open is 4 and the
    // size 10, so 4 characters from index 5 are taken: "50,2".
    const auto args = SplitArgs(text.substr(open + 1, text.size() - open - 2));
    const std::string shown = "source '" + Shown(text) + "': ";

    struct Shape {
        SourceSpec::Kind kind;
        size_t minArgs, maxArgs;
    };
    // Kind names are matched in lower case, with the fewest and most arguments each accepts. A new
    // kind needs an entry here, a case in the switch below and its name in the error message.
    static const std::map<std::string, Shape> kinds = {
        {"sine", {SourceSpec::Kind::Sine, 1, 3}},         {"square", {SourceSpec::Kind::Square, 1, 3}},
        {"triangle", {SourceSpec::Kind::Triangle, 1, 3}}, {"const", {SourceSpec::Kind::Const, 1, 1}},
        {"ramp", {SourceSpec::Kind::Ramp, 1, 2}},         {"noise", {SourceSpec::Kind::Noise, 1, 2}},
        {"file", {SourceSpec::Kind::File, 1, 2}},         {"usbdaq", {SourceSpec::Kind::Pushed, 1, 2}},
    };
    const auto it = kinds.find(kind);
    if (it == kinds.end()) {
        Fail(error, shown + "unknown kind '" + Shown(kind) +
                        "' (expected sine, square, triangle, const, ramp, noise, file or usbdaq)");
        return std::nullopt;
    }
    const Shape shape = it->second;
    // SplitArgs returns one empty argument for "sine()", which has to count as none. An empty
    // argument among others still counts, so "sine(50,)" has two and fails when the second is
    // parsed as a number.
    const size_t n = (args.size() == 1 && args[0].empty()) ? 0 : args.size();
    if (n < shape.minArgs || n > shape.maxArgs) {
        Fail(error, shown + kind + " takes " + std::to_string(shape.minArgs) +
                        (shape.maxArgs > shape.minArgs ? " to " + std::to_string(shape.maxArgs) : std::string()) +
                        " arguments, not " + std::to_string(n));
        return std::nullopt;
    }

    SourceSpec s;
    s.kind = shape.kind;
    // These stand when the optional arguments are left out: sine(50) gets amplitude 1 and phase 0.
    s.amplitude = 1.0;
    s.phase = 0.0;
    // Arguments are indexed from 0 but numbered from 1 in the message.
    auto number = [&](size_t i, double& out) {
        if (ParseNumber(args[i], out)) return true;
        Fail(error, shown + "argument " + std::to_string(i + 1) + " '" + Shown(args[i]) + "' is not a finite number");
        return false;
    };
    switch (s.kind) {
        case SourceSpec::Kind::Sine:
        case SourceSpec::Kind::Square:
        case SourceSpec::Kind::Triangle:
            // The tests on n come first in each pair, so args is not read past its end.
            if (!number(0, s.frequency) || (n > 1 && !number(1, s.amplitude)) || (n > 2 && !number(2, s.phase)))
                return std::nullopt;
            break;
        // The constant is kept in amplitude; there is no field of its own for it.
        case SourceSpec::Kind::Const:
            if (!number(0, s.amplitude)) return std::nullopt;
            break;
        // The second argument of a ramp goes to phase, not to amplitude, which stays 1.
        case SourceSpec::Kind::Ramp:
            if (!number(0, s.frequency) || (n > 1 && !number(1, s.phase))) return std::nullopt;
            break;
        case SourceSpec::Kind::Noise:
            if (!number(0, s.amplitude)) return std::nullopt;
            if (s.amplitude < 0.0) {
                Fail(error, shown + "noise sigma must not be negative");
                return std::nullopt;
            }
            // Without a second argument the seed keeps the default of SourceSpec.
            if (n > 1 && !ParseInt(args[1], s.seed)) {
                Fail(error, shown + "seed '" + Shown(args[1]) + "' is not an integer in [0, 4294967295]");
                return std::nullopt;
            }
            break;
        // Only the name and column are stored; the file is not opened here. ParseConfig loads it
        // once the path has been resolved, and Create loads a source that still has no samples.
        case SourceSpec::Kind::File: {
            std::string why;
            if (!Unquote(args[0], s.path, why)) {
                Fail(error, shown + why);
                return std::nullopt;
            }
            if (s.path.empty()) {
                Fail(error, shown + "empty file name");
                return std::nullopt;
            }
            if (n > 1 && (!ParseInt(args[1], s.column) || s.column < 0 || s.column > 1023)) {
                Fail(error, shown + "column '" + Shown(args[1]) + "' is not an integer in [0, 1023]");
                return std::nullopt;
            }
            break;
        }
        case SourceSpec::Kind::Pushed: {
            // usbdaq(DEVICE[,CHANNEL]): an interface name such as usbdaqA-0, channel from 0.
            std::string why;
            if (!Unquote(args[0], s.device, why)) {
                Fail(error, shown + why);
                return std::nullopt;
            }
            // A slash, blank or quote cannot pass, so the name cannot contain a path separator.
            // Together with the test for a leading dot below, "." and ".." are refused too.
            const bool nameOk = !s.device.empty() && s.device.size() <= 64 &&
                                std::all_of(s.device.begin(), s.device.end(), [](unsigned char ch) {
                                    return std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.';
                                });
            if (!nameOk || s.device.front() == '.') {
                Fail(error, shown + "device '" + Shown(s.device) + "' is not an interface name (letters, digits, -_.)");
                return std::nullopt;
            }
            s.channel = 0;
            if (n > 1 && (!ParseInt(args[1], s.channel) || s.channel < 0 || s.channel > 1023)) {
                Fail(error, shown + "channel '" + Shown(args[1]) + "' is not an integer in [0, 1023]");
                return std::nullopt;
            }
            break;
        }
    }
    return s;
}

// With an empty base directory, relative file names are left as they are and so refer to the
// working directory of the process.
std::optional<std::vector<ChannelConfig>> SimServer::ParseConfig(std::string_view text, std::string* error) {
    return ParseConfig(text, error, std::string());
}

std::optional<std::vector<ChannelConfig>> SimServer::ParseConfig(std::string_view text, std::string* error,
                                                                 const std::string& baseDir) {
    std::vector<ChannelConfig> out;
    // Maps each name to the line it was defined on, for the message about duplicates. Names are
    // compared exactly, so "U1" and "u1" are two channels.
    std::map<std::u16string, size_t> names;
    // The same file and column is loaded once; all loaded files together stay bounded.
    std::map<std::pair<std::string, int>, SourceSpec> loaded;
    int64_t loadedSamples = 0;

    for (const Entry& e : SplitEntries(text)) {
        const std::string where = "line " + std::to_string(e.line) + ": ";
        // Returns nullopt so that each check can leave with return bad(...). The first error ends
        // the parse and the channels read before it are discarded.
        auto bad = [&](const std::string& what) {
            Fail(error, where + what);
            return std::nullopt;
        };
        std::vector<std::string_view> tokens;
        std::string why;
        if (!Tokenize(e.text, tokens, why)) return bad(why);
        // SplitEntries has already dropped blank entries; this keeps tokens[0] below valid in any
        // case.
        if (tokens.empty()) continue;

        if (out.size() >= static_cast<size_t>(kMaxInputs))
            return bad("too many channels (at most " + std::to_string(kMaxInputs) + ")");
        ChannelConfig c;
        std::string name8;
        // Catches a line that begins with a field such as rate=1000 because the name was
        // forgotten. A name that really contains '=' has to be quoted.
        if (tokens[0].front() != '"' && tokens[0].find('=') != std::string_view::npos)
            return bad("the line must start with the channel name, not '" + Shown(tokens[0]) + "'");
        if (!Unquote(tokens[0], name8, why)) return bad("name: " + why);
        auto name = Utf8ToUtf16(name8);
        if (!name) return bad("name: not valid UTF-8");
        if (name->empty()) return bad("name: empty");
        if (name->size() > kMaxNameLength) return bad("name: longer than " + std::to_string(kMaxNameLength));
        for (char16_t ch : *name)
            if (ch < 0x20) return bad("name: control character in '" + Shown(name8) + "'");
        if (const auto dup = names.find(*name); dup != names.end())
            return bad("name '" + Shown(name8) + "' already used on line " + std::to_string(dup->second));
        c.name = *name;

        std::set<std::string> seen;
        bool rateGiven = false;
        uint32_t ring = 0;  // applied after the loop: the fields come in any order
        for (size_t i = 1; i < tokens.size(); ++i) {
            const std::string_view tok = tokens[i];
            // Only the first '=' separates, so a value may contain more of them, as in
            // units="a=b".
            const size_t eq = tok.find('=');
            if (eq == std::string_view::npos || eq == 0)
                return bad("'" + Shown(tok) + "' is not of the form field=value");
            std::string key(tok.substr(0, eq));
            for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const std::string_view raw = tok.substr(eq + 1);
            const std::string field = "field '" + key + "': ";
            // The key is already in lower case, so Rate=100 and rate=200 on one entry count as the
            // same field given twice.
            if (!seen.insert(key).second) return bad(field + "given twice");
            // The source gets the raw text, because its quotes belong to single arguments, as in
            // file("a b.csv",2), and not to the whole value.
            if (key == "source") {
                auto src = ParseSource(raw, &why);
                if (!src) return bad(field + why);
                c.source = std::move(*src);
                continue;
            }
            std::string value;
            if (!Unquote(raw, value, why)) return bad(field + why);
            if (key == "units") {
                auto units = Utf8ToUtf16(value);
                if (!units) return bad(field + "not valid UTF-8");
                if (units->size() > kMaxNameLength) return bad(field + "too long");
                c.units = *units;
            } else if (key == "rate") {
                double r = 0;
                if (!ParseNumber(value, r) || r <= 0.0 || r > kMaxRate)
                    return bad(field + "'" + Shown(value) + "' is not a rate in (0, 1000000] Hz");
                c.rate = static_cast<float>(r);
                rateGiven = true;
            } else if (key == "min" || key == "max" || key == "ref" || key == "factor") {
                float v = 0;
                if (!FloatField(value, v, why)) return bad(field + why);
                (key == "min" ? c.minLevel : key == "max" ? c.maxLevel : key == "ref" ? c.reference : c.factor) = v;
            } else if (key == "ring") {
                int32_t v = 0;
                // Parsing as int32_t sets the upper limit of 2147483647. Zero is refused because a
                // ring of 0 stands for a field that was not given.
                if (!ParseInt(value, v) || v < 1)
                    return bad(field + "'" + Shown(value) + "' is not a ring length in samples (1 to 2147483647)");
                ring = static_cast<uint32_t>(v);
            } else if (key == "mode" || key == "type" || key == "group") {
                int32_t v = 0;
                if (!ParseInt(value, v)) return bad(field + "'" + Shown(value) + "' is not a 32-bit integer");
                (key == "mode" ? c.mode : key == "type" ? c.deviceType : c.deviceNumber) = v;
            } else {
                return bad("unknown field '" + Shown(key) +
                           "' (expected rate, units, min, max, ref, mode, type, group, factor, ring, source)");
            }
        }
        // This can only be decided after the loop, since ring= may come before the source= that it
        // depends on.
        if (seen.count("ring") && c.source.kind != SourceSpec::Kind::Pushed)
            return bad("field 'ring': only a usbdaq source has a driver ring");
        // Parsing source= replaces the whole of c.source, so a length stored there earlier in the
        // loop would be lost.
        c.source.ringSamples = ring;

        if (c.source.kind == SourceSpec::Kind::File) {
            std::filesystem::path p(c.source.path);
            if (p.is_relative() && !baseDir.empty()) c.source.path = (std::filesystem::path(baseDir) / p).string();
            // The key is made after the base directory has been applied, and the path is compared
            // as text: "a.csv" and "./a.csv" are loaded separately.
            const auto key = std::make_pair(c.source.path, c.source.column);
            if (auto hit = loaded.find(key); hit != loaded.end()) {
                // The copy shares the samples through their shared pointer, so they are neither
                // read again nor added to the total.
                c.source = hit->second;
            } else {
                if (!LoadFileSource(c.source, &why)) return bad("field 'source': " + why);
                loadedSamples += static_cast<int64_t>(c.source.samples->size());
                if (loadedSamples > kMaxFileSamples)
                    return bad("field 'source': the files of this configuration hold more than " +
                               std::to_string(kMaxFileSamples) + " samples together");
                loaded.emplace(key, c.source);
            }
            // A rate= on the entry wins over the rate in the sound file's header, wherever it
            // stands among the fields.
            if (!rateGiven && c.source.soundFile) {
                if (c.source.fileRate <= 0.0f)
                    return bad("field 'source': file '" + Shown(c.source.path) +
                               "' gives 0 Hz in its header; give the channel's rate=");
                c.rate = c.source.fileRate;
            }
        }
        // The name has to be recorded before c is moved from on the next line.
        names.emplace(c.name, e.line);
        out.push_back(std::move(c));
    }
    return out;
}

std::optional<std::vector<ChannelConfig>> SimServer::ParseConfigFile(const std::string& path, std::string* error) {
    std::error_code ec;
    // This overload reports errors through ec and does not throw, so a missing file becomes an
    // ordinary error message.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        Fail(error, "cannot read configuration '" + path + "': " + ec.message());
        return std::nullopt;
    }
    if (size > kMaxConfigBytes) {
        Fail(error, "configuration '" + path + "' is larger than 1 MiB");
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file
    // lands in this branch too. It is a valid configuration without channels and is told apart
    // from a read error by its size.
    if (!in || !(text << in.rdbuf())) {
        if (size == 0 && in) return std::vector<ChannelConfig>{};
        Fail(error, "cannot read configuration '" + path + "'");
        return std::nullopt;
    }
    std::string inner;
    // File names in the configuration are taken relative to its own directory: for conf/sim.txt,
    // "a.csv" becomes conf/a.csv. A path without a directory part gives an empty base.
    auto result = ParseConfig(text.str(), &inner, std::filesystem::path(path).parent_path().string());
    if (!result) Fail(error, path + ": " + inner);
    return result;
}

}  // namespace lyr::server
