/*
 * Builds the names and lines of the table files and keeps the data in them intact: a float's text
 * reads back as the same float, control characters are blanked, and a file is swapped in whole.
 * The functions share no state. A caller joins HeaderLine and numbered lines into one string and
 * hands it to ReplaceFile under the path from DeviceTableName.
 */
#include "recsync/common/TableFormat.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace lyr::recsync {

std::string_view HeaderLine() { return ";num   sense   convert   ampl   preampl   refer   afch   dc   comment\n"; }

std::string DefaultRest(int n) {
    // "Сигнал " in Windows-1251.
    return "\t0.001\t" + std::string(kUnitMillivolt) + "\t1\t0\t0.001\t0\t0\t\xD1\xE8\xE3\xED\xE0\xEB " +
           std::to_string(n);
}

std::string DefaultLine(int n) { return std::to_string(n) + DefaultRest(n) + "\n"; }

int FileKey(int type, int number, int serial) { return type < 8 ? number : serial; }

std::string DeviceTableName(const std::string& folder, int type, int key) {
    char name[64];
    // The widths are minimums: type 3 with key 2 gives tab030002.cfg, type 8 with key 123456 gives
    // tab08123456.cfg.
    std::snprintf(name, sizeof name, "tab%02d%04d.cfg", type, key);
    return folder + name;
}

std::string NumberedLine(int n, std::string_view rest) {
    std::string line = std::to_string(n);
    // The empty() test comes first because front() needs a character; n = 4 with an empty rest
    // gives "4\t\n".
    if (rest.empty() || rest.front() != '\t') {
        line += '\t';
    }
    line += rest;
    if (line.back() != '\n') {
        line += '\n';
    }
    return line;
}

std::string FormatLossless(const char* format, float value) {
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<double>(value));
    const float back = std::strtof(text, nullptr);
    // 2.5e-7 under "%f" prints as "0.000000" and reads back as 0, so it goes on to nine digits.
    // NaN never equals itself and needs its own test.
    if (back == value || (std::isnan(back) && std::isnan(value))) {
        return text;
    }
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

std::string WithoutControls(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // As a signed char, a Cyrillic byte such as 0xEC would be negative, hence below 0x20, and
        // would be blanked.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = ' ';
        }
    }
    return out;
}

std::optional<std::string> ReadLine(std::istream& in, size_t maxBytes) {
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    if (line.size() > maxBytes) {
        line.resize(maxBytes);
    }
    return line;
}

bool ReplaceFile(const std::string& path, std::string_view content, std::string* error) {
    const std::string tmp = path + ".new";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        if (error) {
            *error = "cannot create \"" + tmp + "\": " + std::strerror(errno);
        }
        return false;
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose may change errno, so the write's own error is saved before it.
    const int writeErrno = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        if (error) {
            *error = "cannot write \"" + tmp + "\": " + std::strerror(written ? errno : writeErrno);
        }
        // Removed only after the message is built, since remove may overwrite errno too.
        std::remove(tmp.c_str());
        return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error) {
            *error = "cannot replace \"" + path + "\": " + std::strerror(errno);
        }
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace lyr::recsync
