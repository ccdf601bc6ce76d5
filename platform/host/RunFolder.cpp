/*
 * Picks the run folder's path from the environment and returns it once the folder exists and
 * passes the type, owner and mode checks. RunFolder chooses the path and strips trailing slashes;
 * PrepareOwnFolder creates and checks it. Nothing is cached, so a later call reads the environment
 * and checks again.
 */
#include "platform/host/RunFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host/SysError.h"

namespace lyr::host {

Status PrepareOwnFolder(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return Error(ErrorCode::InvalidArgument, "run folder '" + path + "' is not absolute");
    // An existing entry of whatever kind gets past this line; the checks below decide about it.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return Error(ErrorCode::Io, "cannot create run folder '" + path + "': " + ErrnoText(errno));
    struct stat st {};
    // lstat does not follow a symbolic link when the path has no trailing slash, so a link to a
    // folder fails S_ISDIR.
    if (::lstat(path.c_str(), &st) != 0)
        return Error(ErrorCode::Io, "cannot inspect run folder '" + path + "': " + ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) return Error(ErrorCode::Refused, "run folder '" + path + "' is not a folder");
    if (st.st_uid != ::geteuid()) return Error(ErrorCode::Refused, "run folder '" + path + "' belongs to another user");
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return Error(ErrorCode::Refused, "run folder '" + path + "' is open to other users and cannot be closed");
    return {};
}

Result<std::string> RunFolder() {
    std::string path;
    if (const char* v = std::getenv("LYR_RUN_DIR"); v && *v) {
        path = v;
    } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && x[0] == '/') {
        path = std::string(x) + "/lyr";
    } else {
        path = "/tmp/lyr-" + std::to_string(::geteuid());
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (Status s = PrepareOwnFolder(path); !s) return s.error();
    return path;
}

}  // namespace lyr::host
