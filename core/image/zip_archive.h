#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/app/app_error.h"
#include "core/image/image_handle.h"

namespace varnok {

enum class ZipListingStatus { Entry, End, Error };

struct ZipEntryInfo {
  std::string name;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t method = 0;
  bool encrypted = false;
  // Where the entry's data starts; known once the entry has been opened.
  std::uint64_t data_offset = 0;
};

// A ZIP archive read through its central directory. Errors of the archive reader come back as
// its own short texts, which callers put into their messages.
class ZipArchive {
 public:
  // Reads the archive's directory from `file`; fails with the reader's text in an InvalidInput
  // whose text is that reader text alone.
  static Result<ZipArchive> open(SharedImageHandle file);
  ~ZipArchive();
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;

  std::uint64_t entry_count() const;
  // Reads the entry at `index` of the central directory; entries are visited in order.
  tl::expected<ZipEntryInfo, std::string> entry(std::uint64_t index);
  // Opens the entry at `index` as stored (no decompression) to learn where its data begins.
  tl::expected<ZipEntryInfo, std::string> open_entry(std::uint64_t index);

 private:
  struct State;
  explicit ZipArchive(std::unique_ptr<State> state);
  tl::expected<void, std::string> go_to(std::uint64_t index);

  std::unique_ptr<State> state_;
};

}  // namespace varnok
