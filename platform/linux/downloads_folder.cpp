#include "platform/linux/downloads_folder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace varnok {
namespace {

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  return std::filesystem::path(value);
}

// The value between the quotes, with the shell escapes the file format allows undone.
std::optional<std::string> unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"')
    return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size())
      ++i;
    text.push_back(value[i]);
  }
  return text;
}

}  // namespace

std::optional<std::filesystem::path> download_dir_from_user_dirs(
    std::string_view text, const std::filesystem::path& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  std::optional<std::filesystem::path> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
      line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (!line.starts_with(kKey))
      continue;
    const std::optional<std::string> value = unquote(line.substr(kKey.size()));
    if (!value)
      continue;
    if (value->starts_with("$HOME/")) {
      found = home / value->substr(6);
    } else if (value->starts_with("/")) {
      found = std::filesystem::path(*value);
    } else {
      found.reset();
    }
  }
  return found;
}

std::optional<std::filesystem::path> downloads_folder_of(
    const std::optional<std::filesystem::path>& home,
    const std::optional<std::filesystem::path>& config_home) {
  if (!home)
    return std::nullopt;
  const std::filesystem::path config = config_home.value_or(*home / ".config");
  std::ifstream file(config / "user-dirs.dirs");
  // A desktop that never ran xdg-user-dirs-update has no such file; the folder then has its
  // default name.
  if (!file)
    return *home / "Downloads";
  std::ostringstream text;
  text << file.rdbuf();
  return download_dir_from_user_dirs(text.str(), *home);
}

std::optional<std::filesystem::path> system_downloads_folder() {
  std::optional<std::filesystem::path> folder =
      downloads_folder_of(environment_path("HOME"), environment_path("XDG_CONFIG_HOME"));
  // A fresh account may have no Downloads folder yet; it is made as its user would, and a
  // failure shows when the image cache finds no folder there.
  if (folder) {
    std::error_code ignored;
    std::filesystem::create_directories(*folder, ignored);
  }
  return folder;
}

}  // namespace varnok
