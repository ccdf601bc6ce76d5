/*
 * One text table is kept whole in memory, and rows are found by their first field with a scan from
 * the top. OpenTable loads it, LookupRow searches it and CloseTable drops it. All three share a
 * single process-wide state behind a mutex, so opening another table replaces the current one for
 * every caller.
 */
#include "platform/recfile/RecFile.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

namespace lyr::recfile {
namespace {

struct OpenTableState {
    std::mutex lock;
    std::optional<std::string> text;  // guarded by lock; the whole file while a table is open
};

OpenTableState& State() {
    static OpenTableState state;
    return state;
}

}  // namespace

int OpenTable(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        // fopen need not set errno, and returning 0 would mean success.
        return errno != 0 ? errno : ENOENT;
    }
    std::string text;
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        text.append(chunk, n);
    }
    // A read error (a folder in the file's place, for one) is a failed open.
    const int readError = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(f);
    if (readError != 0) {
        return readError;
    }
    auto& state = State();
    // The file is read before the lock is taken, so lookups wait only for the swap. A failed open
    // returns earlier and leaves the previous table in place.
    std::lock_guard guard(state.lock);
    state.text = std::move(text);
    return 0;
}

int LookupRow(std::string_view key, std::string& rest) {
    rest.clear();
    auto& state = State();
    std::lock_guard guard(state.lock);
    // An empty key would otherwise match blank lines.
    if (!state.text || key.empty()) {
        return 1;
    }
    const std::string_view text = *state.text;
    size_t pos = text.find('\n');  // the header line never matches
    while (pos != std::string_view::npos && pos < text.size()) {
        const size_t begin = pos + 1;
        size_t end = text.find('\n', begin);
        pos = end;
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const size_t keyEnd = line.find_first_of("\t ");
        if (line.substr(0, keyEnd) != key) {
            continue;
        }
        if (keyEnd == std::string_view::npos) {
            return 0;  // a line holding only the key: found, empty rest
        }
        std::string_view tail = line.substr(keyEnd);
        // Leading spaces are dropped but a tab is kept: "K  v" gives "v", "K\tv" gives "\tv".
        if (tail.front() == ' ') {
            const size_t next = tail.find_first_not_of(' ');
            tail = next == std::string_view::npos ? std::string_view{} : tail.substr(next);
        }
        rest.assign(tail);
        return 0;
    }
    return 1;
}

void CloseTable() {
    auto& state = State();
    std::lock_guard guard(state.lock);
    state.text.reset();
}

}  // namespace lyr::recfile
