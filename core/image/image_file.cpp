#include "core/image/image_file.h"

#include <algorithm>
#include <cerrno>

#include "core/image/system_io_error.h"

namespace varnok {
namespace {

// The stream library reports open failures without a code; the C library's errno still holds
// the cause on the platforms we build for.
IoError last_os_error(const char* fallback) {
  const int code = errno;
  if (code == 0)
    return IoError::custom(IoKind::Other, fallback);
  return IoError::from_errno(code);
}

}  // namespace

Result<ImageFile> ImageFile::open(const std::filesystem::path& path) {
  auto file = std::make_unique<std::filebuf>();
  // Unbuffered: large reads go straight into the caller's buffer instead of through a copy.
  file->pubsetbuf(nullptr, 0);
  errno = 0;
  if (!file->open(path, std::ios::in | std::ios::binary))
    return fail(AppError::io(last_os_error("failed to open the image file")));
  return ImageFile(std::move(file));
}

Status ImageFile::seek(std::uint64_t offset) {
  errno = 0;
  const auto target = static_cast<std::streamoff>(offset);
  if (file_->pubseekpos(target, std::ios::in) != std::streampos(target))
    return fail(AppError::io(last_os_error("failed to seek in the image file")));
  return {};
}

Result<std::uint64_t> ImageFile::skip(std::uint64_t count) {
  errno = 0;
  const std::streamoff here = file_->pubseekoff(0, std::ios::cur, std::ios::in);
  const std::streamoff end = file_->pubseekoff(0, std::ios::end, std::ios::in);
  if (here < 0 || end < 0)
    return fail(AppError::io(last_os_error("failed to seek in the image file")));
  std::uint64_t passed = end > here ? std::min(count, static_cast<std::uint64_t>(end - here)) : 0;
  if (remaining_)
    passed = std::min(passed, *remaining_);
  if (Status moved = seek(static_cast<std::uint64_t>(here) + passed); !moved)
    return fail(moved.error());
  if (remaining_)
    *remaining_ -= passed;
  return passed;
}

Result<std::size_t> ImageFile::read(std::span<std::byte> buffer) {
  std::size_t wanted = buffer.size();
  if (remaining_)
    wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, *remaining_));
  if (wanted == 0)
    return 0;
  std::streamsize got = 0;
  try {
    got =
        file_->sgetn(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(wanted));
  } catch (const std::ios_base::failure& error) {
    // The stream library throws, with the system's code, when the operating system fails a read.
    return fail(AppError::io(system_io_error(error.code())));
  }
  const auto count = static_cast<std::size_t>(got);
  bytes_taken_ += count;
  if (remaining_)
    *remaining_ -= count;
  return count;
}

}  // namespace varnok
