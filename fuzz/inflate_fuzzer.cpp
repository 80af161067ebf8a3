#include "core/image/image_file.h"
#include "core/image/inflating_reader.h"
#include "fuzz_support.h"
#include "image_reading.h"

namespace {

using namespace varnok;

fuzz::ReadOutcome inflate_file(const std::filesystem::path& path,
                               std::unique_ptr<Inflater> inflater, InflateFraming framing) {
  Result<ImageFile> file = ImageFile::open(path);
  fuzz::require(file.has_value(), "the scratch file opens");
  InflatingReader reader(std::move(*file), std::move(inflater), framing, 0);
  return fuzz::read_image(reader);
}

}  // namespace

// A .img.gz file (every member in turn) or a deflated ZIP entry (one raw stream), through each
// decoder this build has. Decoders may differ in which damage they notice, but two that both
// accept a stream must expand it to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  static fuzz::ScratchFile file("varnok-1.0.0-0123456789abcdef.img.gz");
  const InflateFraming framing = data[0] & 1 ? InflateFraming::RawDeflate : InflateFraming::Gzip;
  const std::filesystem::path& path = file.write(fuzz::as_text(data + 1, size - 1));

  const fuzz::ReadOutcome by_zlib = inflate_file(path, make_zlib_inflater(framing), framing);
  std::unique_ptr<Inflater> isal = make_isal_inflater(framing);
  if (!isal)
    return 0;
  const fuzz::ReadOutcome by_isal = inflate_file(path, std::move(isal), framing);
  if (!by_zlib.failed && !by_isal.failed)
    fuzz::require(by_zlib.bytes == by_isal.bytes, "both decoders expand a stream alike");
  return 0;
}
