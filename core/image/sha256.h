#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace varnok {

using Sha256Digest = std::array<std::byte, 32>;

// One SHA-256 computation. The platform's fastest implementation sits behind it.
class Sha256 {
 public:
  virtual ~Sha256() = default;
  virtual void update(std::span<const std::byte> bytes) = 0;
  // Ends the computation; the object is not used afterwards.
  virtual Sha256Digest finish() = 0;
};

std::unique_ptr<Sha256> make_sha256();

}  // namespace varnok
