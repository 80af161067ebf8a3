#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/catalogue/catalogue_services.h"
#include "support/scratch_dir.h"

namespace varnok::testing {

// Stands in for the image module: a file is a usable image when it is a non-empty regular
// file that does not start with "broken".
inline Result<ImageSource> fake_inspect_image(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload reports a missing path as false instead of throwing, so a missing file
  // and a folder both end as image_not_found.
  if (!std::filesystem::is_regular_file(path, error))
    return fail(AppError::image_not_found(path));
  std::ifstream file(path, std::ios::binary);
  // Reads the whole file, not just its start, because the length is also returned as the image
  // size.
  const std::string head(std::istreambuf_iterator<char>(file), {});
  if (head.empty())
    return fail(AppError::image_empty(path));
  if (head.starts_with("broken"))
    return fail(AppError::invalid_input("not an image"));
  return ImageSource{path, RawFormat{}, head.size()};
}

inline Result<ImageFormat> fake_detect_image_format(const std::filesystem::path& path) {
  return fake_inspect_image(path).map([](const ImageSource& source) { return source.format; });
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace varnok::testing
