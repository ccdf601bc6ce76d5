/*
 * Turns registry text into a list of SimDevice entries. ParseRegistry goes line by line, strips
 * the line ending and comment, lets SplitWords cut the rest into words, and converts each
 * key=value field with ParseInt or ParseFault. The first error ends the parse with no list at all,
 * so a caller never gets part of a registry. Fields that a line leaves out keep the defaults of
 * SimDevice.
 */
#include "platform/ladc/Registry.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace lyr::ladc {
namespace {

// Accepts decimal, or hexadecimal after 0x or -0x. A leading zero does not mean octal: "010" is
// 10. On failure `out` is left unchanged.
bool ParseInt(std::string_view text, long minValue, long maxValue, int& out) {
    if (text.empty()) {
        return false;
    }
    // strtol needs a terminated string, which a string_view does not promise.
    const std::string s(text);
    // A bare "0x" is too short to count as hexadecimal; it is read as decimal, stops at the x and
    // is refused below.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const bool negHex = s.size() > 3 && s[0] == '-' && s[1] == '0' && (s[2] == 'x' || s[2] == 'X');
    char* end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so an old value would look
    // like a failure.
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, hex || negHex ? 16 : 10);
    // The end test refuses trailing characters, as in "12a". Since callers pass limits within int,
    // the range test also makes the later cast lossless.
    if (errno != 0 || end != s.c_str() + s.size() || v < minValue || v > maxValue) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// "<code>:<value>"
bool ParseFault(std::string_view text, CommandFault& fault) {
    // For example "305:-1" gives code 305 and value -1. `fault` is written only when both parts
    // are valid.
    const size_t colon = text.find(':');
    int code = 0;
    int value = 0;
    if (colon == std::string_view::npos || !ParseInt(text.substr(0, colon), 0, 0xFFFF, code) ||
        !ParseInt(text.substr(colon + 1), INT_MIN, INT_MAX, value)) {
        return false;
    }
    fault.code = static_cast<uint16_t>(code);
    fault.value = value;
    return true;
}

// Splits a line into words; a double-quoted part of a word may hold spaces.
bool SplitWords(std::string_view line, std::vector<std::string>& words) {
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::string word;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            // Quotes are dropped and may open in mid-word, so version="2.1 beta" becomes the
            // single word version=2.1 beta. There is no escape for a quote character.
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == ' ' || c == '\t')) {
                break;
            } else {
                word += c;
            }
        }
        // A quote must close on its own line.
        if (quoted) {
            return false;
        }
        words.push_back(std::move(word));
    }
    return true;
}

}  // namespace

std::optional<std::vector<SimDevice>> ParseRegistry(std::string_view text, std::string* error) {
    std::vector<SimDevice> devices;
    std::vector<std::string> words;
    int lineNumber = 0;
    // Captures lineNumber by reference, so the message names the line being parsed when it is
    // called.
    auto fail = [&](const std::string& what) {
        if (error) {
            *error = "line " + std::to_string(lineNumber) + ": " + what;
        }
        return std::nullopt;
    };
    size_t pos = 0;
    // Uses <= so that empty text, or the end after a final newline, is handled as one more empty
    // line. After the last line pos becomes size + 1, which ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        // Lets files with CRLF line endings parse like those with LF.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // The cut is made before quotes are looked at, so a quoted value cannot contain a #
        // either.
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        if (!SplitWords(line, words)) {
            return fail("unterminated quote");
        }
        if (words.empty()) {
            continue;
        }
        if (words[0] != "device") {
            return fail("expected \"device\", found \"" + words[0] + "\"");
        }
        SimDevice device;
        bool haveType = false;
        bool haveNumber = false;
        for (size_t w = 1; w < words.size(); ++w) {
            const std::string& word = words[w];
            // Only the first = separates, so a value may itself contain one.
            const size_t eq = word.find('=');
            if (eq == std::string::npos) {
                return fail("field \"" + word + "\" is not key=value");
            }
            const std::string key = word.substr(0, eq);
            const std::string_view value = std::string_view(word).substr(eq + 1);
            // Stays true for version, which takes any text, including none.
            bool ok = true;
            int flag = 0;
            CommandFault fault;
            if (key == "type") {
                ok = ParseInt(value, 0, 29, device.type);
                haveType = ok;
            } else if (key == "number") {
                ok = ParseInt(value, 0, 29, device.number);
                haveNumber = ok;
            } else if (key == "serial") {
                ok = ParseInt(value, 0, INT_MAX, device.serial);
            } else if (key == "channels") {
                ok = ParseInt(value, 0, 1024, device.channels);
            } else if (key == "version") {
                device.version.assign(value);
            } else if (key == "versionresult") {
                ok = ParseInt(value, INT_MIN, INT_MAX, device.versionResult);
            } else if (key == "enable") {
                ok = ParseInt(value, INT_MIN, INT_MAX, device.enable);
            } else if (key == "enableresult") {
                ok = ParseInt(value, INT_MIN, INT_MAX, device.enableResult);
            } else if (key == "ready") {
                ok = ParseInt(value, INT_MIN, INT_MAX, device.ready);
            } else if (key == "busy") {
                ok = ParseInt(value, 0, 1, flag);
                device.busy = flag != 0;
            } else if (key == "slot") {
                ok = ParseInt(value, 0, 0xFFFF, flag);
                device.slot = static_cast<uint16_t>(flag);
            } else if (key == "fail-send" || key == "fail-recv" || key == "status") {
                // Faults add up over repeated fields, whereas for the other keys a repeated field
                // replaces the earlier value.
                ok = ParseFault(value, fault);
                auto& list = key == "fail-send"   ? device.sendFaults
                             : key == "fail-recv" ? device.receiveFaults
                                                  : device.statusFaults;
                list.push_back(fault);
            } else {
                return fail("unknown field \"" + key + "\"");
            }
            if (!ok) {
                return fail("bad value \"" + std::string(value) + "\" of field \"" + key + "\"");
            }
        }
        // Both default to 0, so without these flags a line lacking one would quietly describe
        // device number or type 0.
        if (!haveType || !haveNumber) {
            return fail("a device needs type= and number= (0..29)");
        }
        // Lookups stop at the first match on (type, number), so a second entry for the same pair
        // could never be reached.
        for (const auto& other : devices) {
            if (other.type == device.type && other.number == device.number) {
                return fail("device type " + std::to_string(device.type) + " number " + std::to_string(device.number) +
                            " given twice");
            }
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace lyr::ladc
