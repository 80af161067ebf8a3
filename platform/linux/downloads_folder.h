#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/downloads_folder.h"

namespace varnok {

// On Linux the Downloads folder is the one the XDG user-dirs file names (XDG_DOWNLOAD_DIR in
// $XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs), or ~/Downloads without it.

// The XDG_DOWNLOAD_DIR value of a user-dirs.dirs text, with a leading $HOME expanded. Relative
// values and a value of $HOME itself (the folder is disabled) give nothing.
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view text,
                                                                 const std::filesystem::path& home);

// The Downloads folder of a user with this home and XDG_CONFIG_HOME: the one user-dirs.dirs
// names, or, when there is no such file, the default "Downloads" in the home folder.
std::optional<std::filesystem::path> downloads_folder_of(
    const std::optional<std::filesystem::path>& home,
    const std::optional<std::filesystem::path>& config_home);

}  // namespace varnok
