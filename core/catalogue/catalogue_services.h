#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/app/app_error.h"
#include "core/image/image_source.h"

namespace varnok {

// What the catalogue, the cache and the download need from the platform and from the image
// module. Passed in, so that tests substitute each one and the core stays portable.

// A folder or file the system may or may not be able to name.
using PathLookup = std::function<std::optional<std::filesystem::path>()>;

// Whether a file is a usable image: the image module's `inspect_image`.
using ImageInspector = std::function<Result<ImageSource>(const std::filesystem::path&)>;

// Whether a file has an image form: the image module's `detect_image_format`.
using ImageFormatDetector = std::function<Result<ImageFormat>(const std::filesystem::path&)>;

// Makes a file's written bytes durable on its storage device.
using FileSync = std::function<Status(const std::filesystem::path&)>;

// What the image cache asks of the system: where the user's Downloads folder and the program
// are, and the process id for the last-resort file name.
struct CacheEnvironment {
  PathLookup downloads_folder;
  PathLookup executable_path;
  std::function<std::uint64_t()> process_id;
  // Images go to the Downloads folder or nowhere: on a desktop where the program's own folder is
  // the system's and a download there would be root's, never the user's.
  bool downloads_folder_only = false;
};

}  // namespace varnok
