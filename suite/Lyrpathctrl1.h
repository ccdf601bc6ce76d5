#pragma once
// The suite's folder lookup: where the programs keep their configuration and find their help.
//
// GetPath(key):
//   "DirConfig": $LYR_DIR_CONFIG if set and not empty, else $XDG_CONFIG_HOME/lyr/ (an absolute
//                XDG_CONFIG_HOME only), else $HOME/.config/lyr/. The folder is created (with
//                its parents) on first use; if it cannot be created the answer is empty, so the
//                caller falls back to file names without a folder.
//   "DirHelp":   $LYR_DIR_HELP if set and not empty, else the installed documentation folder.
//   Both answers end with "/". Any other key (keys compare exactly) gives an empty text.
//   The one operation serves both dispatch numbers under which the programs call it.
//
// GetNewFileName(folder, base, extension): the first of base+extension, base+"1"+extension,
//   base+"2"+extension, ... that names nothing in `folder` yet (no file, folder or link).
//   Returns the file name without the folder; empty when base or extension contains a path
//   separator or is not representable, or when no free name is found among the first 100000.
//
// Texts are UTF-16; paths are converted from and to UTF-8. Callable from any thread.

#include <string>
#include <string_view>

namespace lyr::suite {

class CLyrpathctrl1 {
public:
    std::u16string GetPath(std::u16string_view key);
    std::u16string GetNewFileName(std::u16string_view folder, std::u16string_view base, std::u16string_view extension);
};

}  // namespace lyr::suite
