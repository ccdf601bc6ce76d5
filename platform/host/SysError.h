#pragma once
// The text of an errno value, safe from any thread (std::strerror may share one buffer).

#include <string.h>

#include <string>

namespace lyr::host {

inline std::string ErrnoText(int error) {
    char buffer[128];
    // The GNU form returns the text, in `buffer` or in a constant string.
    return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace lyr::host
