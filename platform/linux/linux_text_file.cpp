/*
 * Streams a file into a string without asking its size first, then strips trailing newlines but
 * leaves inner ones and other whitespace.
 */
#include "platform/linux/linux_text_file.h"

#include <fstream>
#include <sstream>

namespace varnok {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

}  // namespace varnok
