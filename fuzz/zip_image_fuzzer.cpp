/*
 * Opens arbitrary bytes as a zipped image, from the choice of the entry to its expanded content.
 * Rejecting the file at either step is a normal end; an accepted entry must stay inside the file.
 */
#include "core/image/image_reader.h"
#include "fuzz_support.h"
#include "image_reading.h"

// A .img.zip file: its central directory, the choice of the image entry, and the entry's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnok;
  static fuzz::ScratchFile file("varnok-1.0.0-0123456789abcdef.img.zip");
  const std::filesystem::path& path = file.write(fuzz::as_text(data, size));

  const Result<ImageSource> source = inspect_image(path);
  if (!source)
    return 0;
  const auto* entry = std::get_if<ZipEntryChoice>(&source->format);
  fuzz::require(entry != nullptr, "a .zip image is read as an archive");
  // The first test keeps the subtraction from wrapping. In a file of 100 bytes, an entry at offset
  // 60 may take at most 40.
  fuzz::require(entry->data_offset <= size && entry->compressed_size <= size - entry->data_offset,
                "the chosen entry lies inside the file");

  Result<std::unique_ptr<ImageReader>> reader = open_image_reader(*source);
  if (!reader)
    return 0;
  const fuzz::ReadOutcome outcome = fuzz::read_image(**reader);
  fuzz::require((*reader)->compressed_position() <= entry->compressed_size,
                "reading stays within the entry");
  // Stored bytes are not compressed, so the input itself tells what the reader must return.
  if (!outcome.failed && entry->method == ZipMethod::Stored) {
    fuzz::require(outcome.bytes ==
                      fuzz::as_text(data, size).substr(entry->data_offset, entry->compressed_size),
                  "a stored entry reads as the bytes it stores");
  }
  return 0;
}
