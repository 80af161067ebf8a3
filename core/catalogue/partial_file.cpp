/*
 * Writes a download's partial file through a std::filebuf and turns stream failures into IoError
 * values. Opening, writing and closing each clear errno first, so that last_error does not pick up
 * a reason left by an earlier call.
 */
#include "core/catalogue/partial_file.h"

#include <cerrno>

namespace varnok {
namespace {

IoError last_error() {
  // The standard streams report failure without a reason; the C library's errno still holds it.
  return IoError::from_errno(errno != 0 ? errno : EIO);
}

}  // namespace

tl::expected<PartialFile, IoError> PartialFile::open(const std::filesystem::path& path, Mode mode) {
  auto file = std::make_unique<std::filebuf>();
  // This must come before open: a request for no buffering may be ignored once the file is open.
  file->pubsetbuf(nullptr, 0);
  const std::ios::openmode flags =
      std::ios::binary | std::ios::out | (mode == Mode::Append ? std::ios::app : std::ios::trunc);
  errno = 0;
  if (!file->open(path, flags))
    return tl::unexpected(last_error());
  return PartialFile(std::move(file));
}

tl::expected<void, IoError> PartialFile::write(std::span<const std::byte> data) {
  errno = 0;
  const auto size = static_cast<std::streamsize>(data.size());
  if (!file_ || file_->sputn(reinterpret_cast<const char*>(data.data()), size) != size)
    return tl::unexpected(last_error());
  return {};
}

tl::expected<void, IoError> PartialFile::close() {
  if (!file_ || !file_->is_open())
    return {};
  errno = 0;
  if (!file_->close())
    return tl::unexpected(last_error());
  return {};
}

}  // namespace varnok
