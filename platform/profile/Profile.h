#pragma once
// Profile files: "[section]" lines and "key=value" lines, read and written key by key with the
// semantics of the system's profile functions.
//
// - Section and key names compare without regard to case (ASCII, Latin-1 and Cyrillic letters).
//   The first matching section and, within it, the first matching key count.
// - Reading: the value is the text after the first "=", surrounding blanks (spaces, tabs)
//   removed, then one pair of enclosing double or single quotes removed. It is cut to
//   size - 1 code units, as a caller's buffer of `size` units with its terminator would hold;
//   size 0 gives an empty text. A missing section or key gives the default, treated alike.
// - Writing: a key's line is replaced in place; a new key goes after the last non-blank line of
//   its section; a missing section is appended at the end of the file. Every other line keeps
//   its bytes. A value is written as given, except that line breaks become spaces (one line per
//   key, so a value can never add keys or sections).
// - Lines starting with ";" are comments. A UTF-8 byte-order mark is kept.
// - On disk the text is UTF-8 (ill-formed bytes read as U+FFFD); names and values cross the
//   interface as UTF-16. The line ending of the file's first line is used for new lines.
// - Save writes a temporary file in the same folder and renames it over the file, so a reader
//   sees either the old or the new file, never a half-written one.
//
// Not thread-safe: one ProfileFile belongs to one thread at a time.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Result.h"

namespace lyr::profile {

class ProfileFile {
public:
    // Reads `path` (UTF-8 file name). A file that does not exist gives an empty profile that
    // Save creates; any other read failure is an Io error naming the file.
    static Result<ProfileFile> Open(std::string path);
    // An empty profile bound to `path`, not read.
    static ProfileFile Empty(std::string path);

    std::u16string GetString(std::u16string_view section, std::u16string_view key, std::u16string_view defaultValue,
                             std::size_t size) const;
    bool HasKey(std::u16string_view section, std::u16string_view key) const;
    void SetString(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    // Removes the key's line; nothing when it is missing.
    void DeleteKey(std::u16string_view section, std::u16string_view key);

    [[nodiscard]] Status Save() const;
    const std::string& Path() const { return m_path; }

private:
    explicit ProfileFile(std::string path) : m_path(std::move(path)) {}

    struct Range {
        std::size_t header = 0;  // index of the "[section]" line
        std::size_t end = 0;     // one past the section's last line
    };
    bool FindSection(std::u16string_view section, Range* range) const;
    // Index of the key's line inside `range`, or npos.
    std::size_t FindKey(const Range& range, std::u16string_view key) const;

    std::string m_path;
    std::vector<std::string> m_lines;  // UTF-8, without line endings
    bool m_bom = false;
    std::string m_eol = "\n";
    bool m_finalEol = true;  // the last line had a line ending
};

// One read or one write of a file, as the system's profile functions do it.
std::u16string GetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                       std::u16string_view defaultValue, std::size_t size, const std::string& path);
[[nodiscard]] Status WritePrivateProfileString(std::u16string_view section, std::u16string_view key,
                                               std::u16string_view value, const std::string& path);

}  // namespace lyr::profile
