/*
 * Starts an opener program on a document and reports whether the exec itself succeeded, not what
 * the opener did afterwards. Paths, the program and the argument list are prepared before the
 * first fork. An intermediate child forks the real process and exits, and the caller then combines
 * that child's exit status with what arrives on a close-on-exec pipe.
 */
#include "suite/ShellOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace lyr::suite {
namespace {

// Folders usually carry the execute bit too, so access alone would accept them; the regular-file
// test rules them out.
bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolved before fork: the child may only use async-signal-safe calls.
std::string FindProgram(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return IsExecutableFile(program) ? program : std::string();
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The comparison includes the end position so that an empty last entry counts. For "/a:" the
    // first round ends at 2, the second starts at 3, equal to the size, and yields the working
    // folder; start then becomes 4 and the loop ends.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        // An empty PATH entry is the working folder.
        const std::string candidate =
            (end > start ? dirs.substr(start, end - start) : std::string(1, '.')) + "/" + program;
        if (IsExecutableFile(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace

OpenResult OpenWithDefaultApplication(const std::string& folder, const std::string& file, const std::string& program) {
    if (folder.empty()) return OpenResult::NoFolder;
    std::string dir = folder;
    if (dir.back() != '/') dir.push_back('/');
    // The document is passed by its full path; a relative folder gets "./" so that no name can
    // be taken for an option of the opener.
    std::string doc = dir + file;
    if (doc.front() != '/') doc = "./" + doc;
    struct stat st {};
    if (file.empty() || ::stat(doc.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return OpenResult::FileNotFound;
    const std::string exe = FindProgram(program);
    if (exe.empty()) return OpenResult::CannotStart;

    // The vector allocates memory, so it is filled before fork. It points into program and doc,
    // which must stay unchanged until the exec.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(doc.c_str()), nullptr};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return OpenResult::CannotStart;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return OpenResult::CannotStart;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        // The intermediate process leaves at once, so the waitpid below is short. Its status 1
        // tells the caller that the second fork failed.
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        int err = 0;
        if (::chdir(dir.c_str()) != 0) err = errno;
        if (err == 0) {
            ::execve(exe.c_str(), argv.data(), environ);
            err = errno;
        }
        // The pipe closes on a successful exec; otherwise it carries the reason.
        [[maybe_unused]] const ssize_t n = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    int err = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // Both tests are needed: end of file on the pipe means a successful exec, but it also occurs
    // when no grandchild was ever created.
    const bool forked = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return forked && got == 0 ? OpenResult::Opened : OpenResult::CannotStart;
}

}  // namespace lyr::suite
