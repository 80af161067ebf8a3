#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <tl/expected.hpp>

#include "core/app/io_error.h"

namespace varnok {

// Memory for unbuffered transfers, whose buffers must start at a multiple of the device's
// alignment. The allocation itself starts at an aligned address, so a window is its first bytes.
// It only grows, so one buffer serves every transfer of a disk.
class AlignedBuffer {
 public:
  // Returns a window of `length` bytes aligned to `alignment` (a power of two). Newly grown bytes
  // are zero; bytes of earlier use keep their content. A failed allocation is an Io error.
  tl::expected<std::span<std::byte>, IoError> window(std::uint64_t length, std::uint64_t alignment);

  std::size_t allocated_bytes() const { return size_; }

 private:
  struct AlignedDelete {
    std::size_t alignment;
    void operator()(std::byte* bytes) const;
  };

  std::unique_ptr<std::byte, AlignedDelete> bytes_{nullptr, AlignedDelete{1}};
  std::size_t size_ = 0;
};

// True when `address` is a multiple of `alignment` (a power of two).
bool is_aligned_address(const void* address, std::uint64_t alignment);

}  // namespace varnok
