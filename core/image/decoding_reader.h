#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/image/image_file.h"
#include "core/image/image_reader.h"
#include "core/image/stream_decoder.h"

namespace varnok {

// The expanded bytes of a file that one StreamDecoder expands whole (a .img.xz or a .img.zst),
// read through an input buffer over the counted file. Every error names the image.
class DecodingReader final : public ImageReader {
 public:
  // `form_label` names the packing in errors ("xz", "Zstandard").
  DecodingReader(ImageFile file, std::unique_ptr<StreamDecoder> decoder,
                 std::size_t input_buffer_size, std::string form_label,
                 const std::filesystem::path& image, std::uint64_t progress_total);

  Result<std::size_t> read(std::span<std::byte> buffer) override;
  std::uint64_t progress_total() const override { return progress_total_; }
  std::uint64_t compressed_position() const override { return file_.bytes_taken(); }

 private:
  Status refill_input();
  Result<std::size_t> remember(const AppError& error);

  ImageFile file_;
  std::unique_ptr<StreamDecoder> decoder_;
  std::unique_ptr<std::byte[]> input_buffer_;
  std::size_t input_buffer_size_;
  // "cannot expand the xz image `path`", said before every error.
  std::string error_context_;
  std::uint64_t progress_total_;
  std::span<const std::byte> input_;
  bool file_ended_ = false;
  bool image_ended_ = false;
  // A failed reader keeps failing, so a caller that retries cannot read past the damage.
  std::optional<AppError> error_;
};

}  // namespace varnok
