/*
 * Resolves the suite's folders by key and proposes unused file names. Environment variables take
 * precedence over built-in defaults, and folders are returned with a trailing slash so that
 * callers can append a name. Failure is reported as an empty string, not by an exception from the
 * filesystem checks.
 */
#include "suite/Lyrpathctrl1.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/server/TextUtf.h"

#ifndef LYR_INSTALL_DOCDIR
#define LYR_INSTALL_DOCDIR "/usr/local/share/doc/lyrsuite"
#endif

namespace lyr::suite {
namespace {

namespace fs = std::filesystem;

// An unset variable and an empty one look the same to the callers, so both lead to the fallback.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string WithSlash(std::string path) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path;
}

std::string ConfigFolder() {
    std::string dir = Env("LYR_DIR_CONFIG");
    if (dir.empty()) {
        const std::string xdg = Env("XDG_CONFIG_HOME");
        // A relative XDG_CONFIG_HOME is ignored and HOME is used instead.
        if (!xdg.empty() && xdg.front() == '/') {
            dir = WithSlash(xdg) + "lyr";
        } else {
            const std::string home = Env("HOME");
            if (home.empty()) return {};
            dir = WithSlash(home) + ".config/lyr";
        }
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return {};
    return WithSlash(dir);
}

std::string HelpFolder() {
    std::string dir = Env("LYR_DIR_HELP");
    if (dir.empty()) dir = LYR_INSTALL_DOCDIR;
    return WithSlash(dir);
}

}  // namespace

std::u16string CLyrpathctrl1::GetPath(std::u16string_view key) {
    if (key == u"DirConfig") return Utf8ToUtf16Lossy(ConfigFolder());
    if (key == u"DirHelp") return Utf8ToUtf16Lossy(HelpFolder());
    return {};
}

std::u16string CLyrpathctrl1::GetNewFileName(std::u16string_view folder, std::u16string_view base,
                                             std::u16string_view extension) {
    if (base.find(u'/') != std::u16string_view::npos || extension.find(u'/') != std::u16string_view::npos) return {};
    const std::string base8 = Utf16ToUtf8(base);
    const std::string ext8 = Utf16ToUtf8(extension);
    if (base8.find('\0') != std::string::npos || ext8.find('\0') != std::string::npos) return {};
    const fs::path dir = folder.empty() ? fs::path(".") : fs::path(Utf16ToUtf8(folder));
    // The first try has no number: "rec" and ".dat" give rec.dat, then rec1.dat, up to
    // rec99999.dat. The extension must bring its own dot.
    for (int i = 0; i < 100000; ++i) {
        const std::string name = base8 + (i == 0 ? std::string() : std::to_string(i)) + ext8;
        if (name.empty()) return {};
        std::error_code ec;
        // The link itself is examined, so a dangling symlink counts as taken. Errors other than a
        // missing path also count as taken.
        const auto st = fs::symlink_status(dir / name, ec);
        if (st.type() == fs::file_type::not_found) return Utf8ToUtf16Lossy(name);
    }
    return {};
}

}  // namespace lyr::suite
