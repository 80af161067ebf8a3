#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/image/image_file.h"
#include "core/image/image_reader.h"
#include "core/image/inflater.h"

namespace varnok {

// The expanded bytes of a gzip file (every member in turn, up to the end of the file) or of a
// deflated ZIP entry (one raw deflate stream within the entry's limit).
class InflatingReader final : public ImageReader {
 public:
  static constexpr std::size_t kInputBufferSize = 32 * 1024;

  InflatingReader(ImageFile file, std::unique_ptr<Inflater> inflater, InflateFraming framing,
                  std::uint64_t progress_total);

  Result<std::size_t> read(std::span<std::byte> buffer) override;
  std::uint64_t progress_total() const override { return progress_total_; }
  std::uint64_t compressed_position() const override { return file_.bytes_taken(); }

 private:
  Status refill_input();
  // Moves past the end of a stream: the next gzip member, or the end of the image.
  void begin_next_stream();
  Result<std::size_t> remember(AppError error);

  ImageFile file_;
  std::unique_ptr<Inflater> inflater_;
  InflateFraming framing_;
  std::uint64_t progress_total_;
  std::unique_ptr<std::array<std::byte, kInputBufferSize>> input_buffer_;
  std::span<const std::byte> input_;
  bool file_ended_ = false;
  bool stream_ended_ = false;
  bool image_ended_ = false;
  // A failed reader keeps failing, so a caller that retries cannot read past the damage.
  std::optional<AppError> error_;
};

}  // namespace varnok
