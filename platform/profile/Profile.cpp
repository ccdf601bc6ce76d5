/*
 * A profile is held as a list of UTF-8 lines, and lookups scan that list afresh, with no index
 * beside it. Open splits the file into lines; reads and edits first find a section's range of
 * lines and then a key inside it. Edits change memory only, until Save joins the lines and swaps
 * the result in for the file. The two free functions at the end open the file again on each call,
 * so they see what others have written in between.
 */
#include "platform/profile/Profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/text/TextUtf.h"

namespace lyr::profile {

namespace {

// Means "not found" both for positions in a text and for the line index that FindKey returns.
constexpr std::size_t npos = std::string::npos;

// Folds by fixed offsets, so the result does not depend on the locale. 0x00D7 is the
// multiplication sign, which has no lower case. The letters from 0x0400 lie 0x50 below their small
// forms: 0x0401 becomes 0x0451. One unit always gives one unit, which lets SameName compare
// lengths first.
char16_t Fold(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
    if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return static_cast<char16_t>(c + 0x20);
    if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 0x20);
    if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 0x50);
    return c;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The result points into the caller's text and is valid only as long as that text is.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::u16string_view Trim16(std::u16string_view s) {
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The name of a "[section]" line, or false when the line is not one.
bool SectionName(std::string_view line, std::string_view* name) {
    // Text after the "]" is ignored, and without a "]" the rest of the line is the name: "[ A ] x"
    // and "[A" both give "A".
    const std::string_view t = Trim(line);
    if (t.empty() || t.front() != '[') return false;
    const std::size_t close = t.find(']');
    *name = Trim(t.substr(1, close == npos ? npos : close - 1));
    return true;
}

// The key and raw value of a "key=value" line, or false for blanks, comments and other lines.
bool KeyLine(std::string_view line, std::string_view* key, std::string_view* value) {
    // Only the first "=" splits, so "k=a=b" has the value "a=b". A line starting with "[" is not
    // refused here; FindKey's range ends before the next one.
    const std::string_view t = Trim(line);
    if (t.empty() || t.front() == ';') return false;
    const std::size_t eq = t.find('=');
    if (eq == npos) return false;
    *key = Trim(t.substr(0, eq));
    *value = Trim(t.substr(eq + 1));
    return true;
}

std::u16string Cut(std::u16string_view text, std::size_t size) {
    // Without this check size - 1 would wrap to a huge count and return the whole text.
    if (size == 0) return {};
    return std::u16string(text.substr(0, size - 1));
}

std::string OneLine(std::u16string_view text) {
    std::string out = Utf16ToUtf8(text);
    // Replacing bytes is enough, because in UTF-8 these two values never occur inside a longer
    // character.
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

Error IoError(const std::string& what, const std::string& path, int err) {
    return Error(ErrorCode::Io, what + " " + path + ": " + std::error_code(err, std::generic_category()).message());
}

}  // namespace

Result<ProfileFile> ProfileFile::Open(std::string path) {
    ProfileFile file(std::move(path));
    // The parameter has been moved from, so the name is taken from the object.
    const std::string& name = file.m_path;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return file;
        return IoError("cannot read", name, errno);
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so the read's error is saved first.
            const int err = errno;
            ::close(fd);
            return IoError("cannot read", name, err);
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Left in place, the mark would hide the "[" of a section on the first line. Save puts it
    // back.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        file.m_bom = true;
        text.erase(0, 3);
    }
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == npos ? npos : nl - start);
        // A "\r" counts as part of the ending only before a newline. On an unterminated last line
        // it stays in the text.
        if (nl != npos && !line.empty() && line.back() == '\r') {
            line.pop_back();
            if (first) file.m_eol = "\r\n";
        }
        first = false;
        file.m_lines.push_back(std::move(line));
        // Overwritten on each pass, so the last line decides. "a\nb" and "a\nb\n" give the same
        // two lines and differ only in this flag.
        file.m_finalEol = nl != npos;
        if (nl == npos) break;
        start = nl + 1;
    }
    return file;
}

ProfileFile ProfileFile::Empty(std::string path) { return ProfileFile(std::move(path)); }

bool ProfileFile::FindSection(std::u16string_view section, Range* range) const {
    const std::u16string wanted(Trim16(section));
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        std::string_view name;
        if (!SectionName(m_lines[i], &name) || !SameName(Utf8ToUtf16Lossy(name), wanted)) continue;
        // The section runs to the next header of whatever name, or to the end of the file. For
        // "[A]", "x=1", "[B]" the range of A is 0 to 2.
        std::size_t end = i + 1;
        std::string_view other;
        while (end < m_lines.size() && !SectionName(m_lines[end], &other)) ++end;
        *range = {i, end};
        return true;
    }
    return false;
}

std::size_t ProfileFile::FindKey(const Range& range, std::u16string_view key) const {
    const std::u16string wanted(Trim16(key));
    for (std::size_t i = range.header + 1; i < range.end; ++i) {
        std::string_view k, v;
        if (KeyLine(m_lines[i], &k, &v) && SameName(Utf8ToUtf16Lossy(k), wanted)) return i;
    }
    return npos;
}

std::u16string ProfileFile::GetString(std::u16string_view section, std::u16string_view key,
                                      std::u16string_view defaultValue, std::size_t size) const {
    Range range;
    const std::size_t line = FindSection(section, &range) ? FindKey(range, key) : npos;
    if (line == npos) return Cut(Trim16(defaultValue), size);
    std::string_view k, v;
    KeyLine(m_lines[line], &k, &v);
    // The length check keeps a lone quote from serving as both opening and closing one. Blanks
    // inside the quotes survive, since trimming came before.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return Cut(Utf8ToUtf16Lossy(v), size);
}

bool ProfileFile::HasKey(std::u16string_view section, std::u16string_view key) const {
    Range range;
    return FindSection(section, &range) && FindKey(range, key) != npos;
}

void ProfileFile::SetString(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
    const std::string line = OneLine(Trim16(key)) + "=" + OneLine(value);
    Range range;
    if (!FindSection(section, &range)) {
        if (!m_lines.empty() && !Trim(m_lines.back()).empty()) m_lines.emplace_back();
        m_lines.push_back("[" + OneLine(Trim16(section)) + "]");
        m_lines.push_back(line);
        m_finalEol = true;
        return;
    }
    const std::size_t at = FindKey(range, key);
    if (at != npos) {
        // The whole line is rebuilt, so the key takes the caller's spelling and blanks around "="
        // go.
        m_lines[at] = line;
        return;
    }
    // Steps back over trailing blank lines, but never above the header. With "[A]", "x=1", "",
    // "[B]" it goes from 3 to 2, and the new key lands before the blank line.
    std::size_t last = range.end;
    while (last > range.header + 1 && Trim(m_lines[last - 1]).empty()) --last;
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(last), line);
    if (last == m_lines.size() - 1) m_finalEol = true;
}

void ProfileFile::DeleteKey(std::u16string_view section, std::u16string_view key) {
    Range range;
    if (!FindSection(section, &range)) return;
    const std::size_t at = FindKey(range, key);
    // Only the first match goes; a later duplicate of the key then becomes the one that is read.
    if (at != npos) m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(at));
}

Status ProfileFile::Save() const {
    std::string text = m_bom ? "\xEF\xBB\xBF" : "";
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        text += m_lines[i];
        if (i + 1 < m_lines.size() || m_finalEol) text += m_eol;
    }
    // The new file takes the old one's permissions, or the usual ones for a new file.
    mode_t mode = 0666;
    struct stat st {};
    if (::stat(m_path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, so it is put back at once. With a mask of 022 a
        // new file gets 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    // The temporary file sits beside the target because rename cannot cross file systems.
    std::string temp = m_path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return IoError("cannot write", m_path, errno);
    std::size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // mkstemp creates the file for its owner only, so the mode is set here. The data is synced
    // before the rename, so that the name does not come to point at unwritten content. Once a step
    // fails the later ones are skipped, except close, and the first error is the one reported.
    if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), m_path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return IoError("cannot write", m_path, err);
    }
    return {};
}

std::u16string GetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                       std::u16string_view defaultValue, std::size_t size, const std::string& path) {
    auto file = ProfileFile::Open(path);
    // An unreadable file reads like an empty one, and the default is still trimmed and cut.
    if (!file) return ProfileFile::Empty(path).GetString(section, key, defaultValue, size);
    return file->GetString(section, key, defaultValue, size);
}

Status WritePrivateProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                                 const std::string& path) {
    auto file = ProfileFile::Open(path);
    // Going on with an empty profile here would let Save replace an unreadable file by a single
    // key.
    if (!file) return file.error();
    file->SetString(section, key, value);
    return file->Save();
}

}  // namespace lyr::profile
