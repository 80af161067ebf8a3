/*
 * Judges whether a name suggests an SD card by cutting it into lower-case alphanumeric words and
 * comparing whole words, so "ssd" does not match "sd".
 */
#include "core/storage/sd_card_name.h"

#include <array>
#include <string>
#include <vector>

#include "core/app/ascii_text.h"

namespace varnok {
namespace {

constexpr std::array<std::string_view, 7> kSdNameKeywords = {
    "sd", "sdhc", "sdxc", "sdcard", "microsd", "microsdhc", "microsdxc"};

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::vector<std::string> name_tokens(std::string_view name) {
  std::vector<std::string> tokens;
  std::string current;
  for (const char c : ascii_lower(name)) {
    // Other characters, non-ASCII bytes included, end a word: "Generic SD/MMC" gives generic, sd
    // and mmc. Runs of separators add no empty words.
    if (is_ascii_alphanumeric(c)) {
      current += c;
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty())
    tokens.push_back(std::move(current));
  return tokens;
}

}  // namespace

bool name_suggests_sd_card(std::string_view name) {
  const std::vector<std::string> tokens = name_tokens(name);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    for (const std::string_view keyword : kSdNameKeywords) {
      if (tokens[i] == keyword)
        return true;
    }
    // The two-word form needs adjacent words, and the bound check keeps a final "secure" from
    // reading past the end.
    if (tokens[i] == "secure" && i + 1 < tokens.size() && tokens[i + 1] == "digital")
      return true;
  }
  return false;
}

}  // namespace varnok
