#include "core/storage/aligned_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace varnok {
namespace {

// The size of a huge page on x86-64 and most ARM systems.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// A chunk buffer's first touch costs a page fault per 4 KiB page: for 16 MiB that is 4,096
// faults, which on a virtual machine take about as long as a fast card needs for the same bytes.
// Buffers of a huge page or more start on one and ask the system for huge pages (8 faults);
// where the system gives none the hint costs nothing.
bool wants_huge_pages(std::size_t length) {
  return length >= kHugePageBytes;
}

std::size_t allocation_alignment(std::size_t length, std::size_t alignment) {
  const std::size_t at_least = std::max(alignment, alignof(std::max_align_t));
  return wants_huge_pages(length) ? std::max(at_least, kHugePageBytes) : at_least;
}

void advise_huge_pages([[maybe_unused]] std::byte* bytes, [[maybe_unused]] std::size_t length) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (wants_huge_pages(length))
    ::madvise(bytes, length, MADV_HUGEPAGE);
#endif
}

}  // namespace

bool is_aligned_address(const void* address, std::uint64_t alignment) {
  return reinterpret_cast<std::uintptr_t>(address) % alignment == 0;
}

void AlignedBuffer::AlignedDelete::operator()(std::byte* bytes) const {
  ::operator delete (bytes, std::align_val_t{alignment});
}

tl::expected<std::span<std::byte>, IoError> AlignedBuffer::window(std::uint64_t length,
                                                                  std::uint64_t alignment) {
  if (length <= size_ && is_aligned_address(bytes_.get(), alignment))
    return std::span<std::byte>(bytes_.get(), length);
  const auto fail = [&] {
    return tl::unexpected(IoError::custom(
        IoKind::Other, "Cannot allocate " + std::to_string(length) + " bytes for disk transfers"));
  };
  if (length > SIZE_MAX || alignment > SIZE_MAX)
    return fail();
  const std::size_t size = std::max(static_cast<std::size_t>(length), size_);
  const std::size_t placement = allocation_alignment(size, static_cast<std::size_t>(alignment));
  auto* grown =
      static_cast<std::byte*>(::operator new (size, std::align_val_t{placement}, std::nothrow));
  if (grown == nullptr)
    return fail();
  // The hint comes before the first touch: zeroing is what faults the pages in.
  advise_huge_pages(grown, size);
  if (size_ > 0)
    std::memcpy(grown, bytes_.get(), size_);
  std::memset(grown + size_, 0, size - size_);
  bytes_ = std::unique_ptr<std::byte, AlignedDelete>(grown, AlignedDelete{placement});
  size_ = size;
  return std::span<std::byte>(bytes_.get(), length);
}

}  // namespace varnok
