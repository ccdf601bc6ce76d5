#pragma once
// Opens a document (a program's help file) with the desktop's default application:
// `xdg-open` is started directly, without a shell, with the document's folder as working
// folder; the call does not wait for the viewer. The started process is detached (a second
// fork), so no zombie is left behind.

#include <string>

namespace lyr::suite {

enum class OpenResult {
    Opened,
    NoFolder,      // the folder is empty
    FileNotFound,  // folder + file is not an existing file
    CannotStart,   // the opener program was not found or could not be started
};

// `program` is the opener, searched in PATH when it has no '/'.
[[nodiscard]] OpenResult OpenWithDefaultApplication(const std::string& folder, const std::string& file,
                                                    const std::string& program = "xdg-open");

}  // namespace lyr::suite
