#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace varnok {

// The cache file of a version: the address's last path piece when it names an image
// (".img", ".img.gz", ".img.zip", ".img.xz", ".img.zst"), else "varnok-" + the version name +
// ".img". Both are made safe as a file name. Expects trimmed input.
std::string cache_file_name(std::string_view version_name, std::string_view url);

// Keeps ASCII letters, digits, "-", "." and "_"; every other character becomes one "_".
// Leading and trailing "_" are dropped; nothing left gives "varnok-image".
std::string sanitize_file_component(std::string_view text);

// Where the unfinished download of `final_path` collects: its name followed by ".part".
std::filesystem::path partial_path(const std::filesystem::path& final_path);

// A free name beside `path` for when a foreign file holds it: "name-2.img.gz", "name-3.img.gz",
// and so on, keeping the image suffix as written; after those, the name with the process id.
std::filesystem::path unique_image_path(const std::filesystem::path& path,
                                        std::uint64_t process_id);

// The image suffix (".img.zip", ".img.gz", ".img.xz", ".img.zst" or ".img") that a name ends with
// in any letter case, as the name writes it, or empty.
std::string_view image_suffix_of(std::string_view file_name);

}  // namespace varnok
