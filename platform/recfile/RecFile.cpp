#include "platform/recfile/RecFile.h"

#include <cerrno>
#include <fstream>
#include <iterator>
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
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return errno != 0 ? errno : ENOENT;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return EIO;
    }
    auto& state = State();
    std::lock_guard guard(state.lock);
    state.text = std::move(text);
    return 0;
}

int LookupRow(std::string_view key, std::string& rest) {
    rest.clear();
    auto& state = State();
    std::lock_guard guard(state.lock);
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
