#pragma once
// Test helper of the driver-host and tool tests: runs a shell command, collects what it
// prints and gives its exit code.
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace lyr::wdf::test {

// Reads the command's output to its end; the exit code, -1 when it did not exit normally.
inline int FinishCommand(FILE* pipe, std::string* out) {
    out->clear();
    if (!pipe) return -1;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out->append(buf, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int RunCommand(const std::string& command, std::string* out) {
    return FinishCommand(popen(command.c_str(), "r"), out);
}

}  // namespace lyr::wdf::test
