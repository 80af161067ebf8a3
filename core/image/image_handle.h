#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "core/app/app_error.h"

namespace varnok {

enum class ImageFileKind { Regular, Directory, Other };

// What the open file says about itself now.
struct ImageFileFacts {
  ImageFileKind kind = ImageFileKind::Other;
  std::uint64_t size = 0;
  // At the full resolution of the file system: a file rewritten within the same second must not
  // look unchanged.
  std::filesystem::file_time_type modified;
};

// An image file opened once, with the rights of whoever asked for the flash. Every pass over the
// image, on any thread, reads this one open file: nothing opens the path again, so what is
// hashed, written and verified is the file that was opened, seen as its opener sees it.
//
// Reads are positioned and keep no position of their own, so any number of threads may read at
// once. The file is closed when the last holder lets go.
class ImageHandle {
 public:
  virtual ~ImageHandle() = default;

  // Reads up to buffer.size() bytes from `offset`; fewer only where the file ends, 0 at or past
  // its end. An interrupted system call is repeated. Errors are of kind Io.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) const = 0;
  virtual Result<ImageFileFacts> facts() const = 0;
};

using SharedImageHandle = std::shared_ptr<const ImageHandle>;

// Opens `path` for reading with this process's own rights, without waiting: a FIFO or a device
// opens at once and is then refused by its kind. A missing file fails with ImageNotFound.
Result<SharedImageHandle> open_image_handle(const std::filesystem::path& path);

// How a flash job opens the image it was asked for: by default open_image_handle; the card
// writer hands over the file its caller opened instead.
using ImageOpener = std::function<Result<SharedImageHandle>(const std::filesystem::path&)>;

}  // namespace varnok
