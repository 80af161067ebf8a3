#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <span>

#include "core/app/app_error.h"

namespace varnok {

// The `.part` file of one response: opened for appending or recreated empty, written without
// a buffer of its own (the download's buffer is the only one), closed with its data flushed.
class PartialFile {
 public:
  enum class Mode { Append, Truncate };

  static tl::expected<PartialFile, IoError> open(const std::filesystem::path& path, Mode mode);

  tl::expected<void, IoError> write(std::span<const std::byte> data);
  // Closing twice is harmless; the destructor closes too, ignoring errors.
  tl::expected<void, IoError> close();

 private:
  explicit PartialFile(std::unique_ptr<std::filebuf> file) : file_(std::move(file)) {}

  std::unique_ptr<std::filebuf> file_;
};

}  // namespace varnok
