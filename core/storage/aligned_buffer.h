#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "core/app/io_error.h"

namespace varnok {

// Memory for unbuffered transfers, whose buffers must start at a multiple of the device's
// alignment. The vector is over-allocated by alignment - 1 bytes and a window inside it starts
// at an aligned address. It only grows, so one buffer serves every transfer of a disk.
class AlignedBuffer {
 public:
  // Returns a window of `length` bytes aligned to `alignment` (a power of two). Newly grown bytes
  // are zero; bytes of earlier use keep their content. A failed allocation is an Io error.
  tl::expected<std::span<std::byte>, IoError> window(std::uint64_t length, std::uint64_t alignment);

  std::size_t allocated_bytes() const { return bytes_.size(); }

 private:
  std::vector<std::byte> bytes_;
};

// True when `address` is a multiple of `alignment` (a power of two).
bool is_aligned_address(const void* address, std::uint64_t alignment);

}  // namespace varnok
