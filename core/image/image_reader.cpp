/*
 * Turns an inspected source into the reader that suits its format. Each call makes a new ImageFile
 * over the shared open file, so passes have separate positions and byte counts. Raw images and
 * stored ZIP entries are passed through, gzip and deflated entries go through an inflater, and xz
 * and Zstandard go through a stream decoder. Whatever the reader, its progress total is the
 * source's size.
 */
#include "core/image/image_reader.h"

#include "core/image/decoding_reader.h"
#include "core/image/image_file.h"
#include "core/image/inflating_reader.h"
#include "core/image/stream_decoder.h"

namespace varnok {
namespace {

// A plain image, or a stored ZIP entry: the file's bytes as they are, up to the file's end or
// the entry's limit.
class FileBytesReader final : public ImageReader {
 public:
  FileBytesReader(ImageFile file, std::uint64_t progress_total)
      : file_(std::move(file)), progress_total_(progress_total) {}

  Result<std::size_t> read(std::span<std::byte> buffer) override { return file_.read(buffer); }
  std::uint64_t progress_total() const override { return progress_total_; }
  std::uint64_t compressed_position() const override { return file_.bytes_taken(); }
  // Always holds a value here, so a caller never has to read bytes just to pass them; a failed
  // skip travels as the error inside the optional.
  std::optional<Result<std::uint64_t>> skip_stored(std::uint64_t count) override {
    return file_.skip(count);
  }

 private:
  ImageFile file_;
  std::uint64_t progress_total_;
};

// The decoder and the reader around it are given the same framing and must agree on it.
std::unique_ptr<ImageReader> inflating(ImageFile file, InflateFraming framing,
                                       std::uint64_t progress_total) {
  return std::make_unique<InflatingReader>(std::move(file), make_inflater(framing), framing,
                                           progress_total);
}

Result<std::unique_ptr<ImageReader>> zip_entry_reader(ImageFile file, const ZipEntryChoice& entry,
                                                      std::uint64_t progress_total) {
  // The seek comes before the limit because the limit counts from the current position: with a
  // data offset of 100 and a compressed size of 50, the reader sees bytes 100 to 149.
  if (Status positioned = file.seek(entry.data_offset); !positioned)
    return fail(positioned.error());
  // Without the limit a stored entry would run on into whatever follows it in the archive.
  file.limit_to(entry.compressed_size);
  if (entry.method == ZipMethod::Stored)
    return std::make_unique<FileBytesReader>(std::move(file), progress_total);
  return inflating(std::move(file), InflateFraming::RawDeflate, progress_total);
}

}  // namespace

Result<std::unique_ptr<ImageReader>> open_image_reader(const ImageSource& source) {
  // A source's handle is null by default, and ImageFile needs an open one.
  if (!source.file)
    return fail(AppError::io(IoError::custom(IoKind::Other, "the image file is not open")));
  ImageFile file(source.file);
  if (std::holds_alternative<RawFormat>(source.format))
    return std::make_unique<FileBytesReader>(std::move(file), source.size);
  if (std::holds_alternative<GzipFormat>(source.format))
    return inflating(std::move(file), InflateFraming::Gzip, source.size);
  if (std::holds_alternative<XzFormat>(source.format)) {
    return std::make_unique<DecodingReader>(std::move(file), make_xz_decoder(),
                                            xz_input_buffer_size(), "xz", source.path, source.size);
  }
  if (std::holds_alternative<ZstdFormat>(source.format)) {
    return std::make_unique<DecodingReader>(std::move(file), make_zstd_decoder(),
                                            zstd_input_buffer_size(), "Zstandard", source.path,
                                            source.size);
  }
  // The other four alternatives have returned by now. A format added to the variant needs its own
  // branch above, or std::get throws here.
  return zip_entry_reader(std::move(file), std::get<ZipEntryChoice>(source.format), source.size);
}

}  // namespace varnok
