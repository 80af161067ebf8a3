#include "core/storage/aligned_buffer.h"

#include <exception>
#include <string>

namespace varnok {

bool is_aligned_address(const void* address, std::uint64_t alignment) {
  return reinterpret_cast<std::uintptr_t>(address) % alignment == 0;
}

tl::expected<std::span<std::byte>, IoError> AlignedBuffer::window(std::uint64_t length,
                                                                  std::uint64_t alignment) {
  const std::uint64_t needed = length + alignment - 1;
  if (bytes_.size() < needed) {
    try {
      // Reserving exactly keeps a 16 MiB transfer from doubling into a 32 MiB allocation.
      bytes_.reserve(needed);
      bytes_.resize(needed);
    } catch (const std::exception&) {
      return tl::unexpected(IoError::custom(
          IoKind::Other,
          "Cannot allocate " + std::to_string(needed) + " bytes for disk transfers"));
    }
  }
  // Growth may have moved the vector, so the offset is found anew for every transfer.
  const auto address = reinterpret_cast<std::uintptr_t>(bytes_.data());
  const std::size_t offset = (alignment - address % alignment) % alignment;
  return std::span<std::byte>(bytes_.data() + offset, length);
}

}  // namespace varnok
