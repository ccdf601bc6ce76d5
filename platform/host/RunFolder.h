#pragma once
// The user's run folder, where endpoints and lock files live:
//   $LYR_RUN_DIR if set and not empty (tests and unusual set-ups), else $XDG_RUNTIME_DIR/lyr
//   (an absolute XDG_RUNTIME_DIR only), else /tmp/lyr-<uid>.
// The folder is created with mode 0700 when missing. It is accepted only if it is a real folder
// (not a symbolic link), belongs to the effective user and grants nothing to group or others;
// a folder under /tmp that another user made first is refused rather than used, since whoever
// owns it could read the endpoints or take the locks.

#include <string>

#include "platform/base/Result.h"

namespace lyr::host {

Result<std::string> RunFolder();

// Checks (and, when missing, creates) one folder by the rules above.
Status PrepareOwnFolder(const std::string& path);

}  // namespace lyr::host
