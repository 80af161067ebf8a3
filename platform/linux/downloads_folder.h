#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/downloads_folder.h"

namespace varnok {

// On Linux the Downloads folder is the one the XDG user-dirs file names (XDG_DOWNLOAD_DIR in
// $XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs).

// The XDG_DOWNLOAD_DIR value of a user-dirs.dirs text, with a leading $HOME expanded. Relative
// values and a value of $HOME itself (the folder is disabled) give nothing.
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view text,
                                                                 const std::filesystem::path& home);

}  // namespace varnok
