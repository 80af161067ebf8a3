/*
 * Expands a packed image by passing buffered file bytes through a decoder until the caller's
 * buffer is full or the image ends. The input view points into the input buffer and shrinks as the
 * decoder consumes it; only an empty view is refilled. The first error is stored and returned by
 * every later read.
 */
#include "core/image/decoding_reader.h"

namespace varnok {
namespace {

AppError io_failure(IoKind kind, std::string text) {
  return AppError::io(IoError::custom(kind, std::move(text)));
}

}  // namespace

DecodingReader::DecodingReader(ImageFile file, std::unique_ptr<StreamDecoder> decoder,
                               std::size_t input_buffer_size, std::string form_label,
                               const std::filesystem::path& image, std::uint64_t progress_total)
    : file_(std::move(file)),
      decoder_(std::move(decoder)),
      input_buffer_(std::make_unique_for_overwrite<std::byte[]>(input_buffer_size)),
      input_buffer_size_(input_buffer_size),
      error_context_("cannot expand the " + form_label + " image `" + path_text(image) + "`"),
      progress_total_(progress_total) {}

Result<std::size_t> DecodingReader::read(std::span<std::byte> buffer) {
  if (error_)
    return fail(*error_);
  std::size_t produced = 0;
  // A successful read falls short of the buffer only at the end of the image, and returns 0 from
  // then on. On an error, bytes already produced in the same call are not reported.
  while (produced < buffer.size() && !image_ended_) {
    if (input_.empty() && !file_ended_) {
      if (Status filled = refill_input(); !filled)
        return remember(filled.error());
    }
    // Called even without input: the decoder may still hold output from earlier input.
    Result<DecodeStep> step = decoder_->step(input_, file_ended_, buffer.subspan(produced));
    if (!step)
      return remember(step.error());
    input_ = input_.subspan(step->consumed);
    produced += step->produced;
    image_ended_ = step->finished;
    if (step->consumed == 0 && step->produced == 0 && !step->finished) {
      // With all the input given and room for output, no progress means the file stops short.
      if (file_ended_)
        return remember(io_failure(IoKind::EndOfData, "the file ends before its data does"));
      return remember(io_failure(IoKind::InvalidData, "the decoder stopped on its input"));
    }
  }
  return produced;
}

Status DecodingReader::refill_input() {
  Result<std::size_t> count = file_.read(std::span(input_buffer_.get(), input_buffer_size_));
  if (!count)
    return fail(count.error());
  // This drops whatever the old view still covered, so the caller must have used it up. A count of
  // 0 marks the end of the file.
  input_ = std::span<const std::byte>(input_buffer_.get(), *count);
  file_ended_ = *count == 0;
  return {};
}

Result<std::size_t> DecodingReader::remember(const AppError& error) {
  const IoError* io = error.io_error();
  // Only I/O errors take the image context; other kinds are kept unchanged.
  error_ = io != nullptr ? AppError::io(io->in_context(error_context_)) : error;
  return fail(*error_);
}

}  // namespace varnok
