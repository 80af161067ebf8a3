#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/image/sha256.h"

namespace varnok::testing {

// The hash an image's file name carries: the first 16 hex digits of its SHA-256.
inline std::string image_hash_of(std::span<const std::byte> bytes) {
  const std::unique_ptr<Sha256> sha = make_sha256();
  sha->update(bytes);
  const Sha256Digest digest = sha->finish();
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 8; ++i) {
    hex += kHex[std::to_integer<int>(digest[i]) >> 4];
    hex += kHex[std::to_integer<int>(digest[i]) & 15];
  }
  return hex;
}

// Writes `bytes` as a raw image whose file name carries its hash, so the flash job's checksum
// pass accepts it.
inline std::filesystem::path write_hashed_image(const std::filesystem::path& folder,
                                                const std::vector<std::byte>& bytes) {
  const std::filesystem::path path =
      folder / ("varnok-1.0.0-" + image_hash_of(std::span(bytes)) + ".img");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace varnok::testing
