#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <variant>

#include "core/image/image_handle.h"

namespace varnok {

enum class ZipMethod { Stored, Deflated };

// Where the disk image lies inside a ZIP archive.
struct ZipEntryChoice {
  std::uint64_t data_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  ZipMethod method = ZipMethod::Stored;

  bool operator==(const ZipEntryChoice&) const = default;
};

struct RawFormat {
  bool operator==(const RawFormat&) const = default;
};
struct GzipFormat {
  bool operator==(const GzipFormat&) const = default;
};
struct XzFormat {
  bool operator==(const XzFormat&) const = default;
};
struct ZstdFormat {
  bool operator==(const ZstdFormat&) const = default;
};
using ImageFormat = std::variant<RawFormat, GzipFormat, ZipEntryChoice, XzFormat, ZstdFormat>;

// Whether reading progress is measured in file bytes: a compressed stream's expanded size is
// known only once it has been read to its end. Elsewhere it is measured in expanded bytes.
inline bool progress_in_file_bytes(const ImageFormat& format) {
  return std::holds_alternative<GzipFormat>(format) || std::holds_alternative<XzFormat>(format) ||
         std::holds_alternative<ZstdFormat>(format);
}

// An inspected image file. `size` is the total that reading progress is measured against: the
// file length for raw and compressed-stream images (gzip, xz, Zstandard: the compressed length),
// the entry's expanded size for ZIP.
// `file` is the file as it was opened for the inspection: every reader of the source reads it.
struct ImageSource {
  std::filesystem::path path;
  ImageFormat format;
  std::uint64_t size = 0;
  SharedImageHandle file = nullptr;
};

}  // namespace varnok
