/*
 * Pulls compressed bytes through a fixed input buffer and hands them to an Inflater, which writes
 * straight into the caller's buffer. The loop in read() refills the buffer, decodes, and on a
 * stream's end decides whether another one follows. Three flags carry the state between calls: the
 * file has no more bytes, the current stream is over, the whole image is over.
 */
#include "core/image/inflating_reader.h"

namespace varnok {
namespace {

AppError truncated_stream(InflateFraming framing) {
  return AppError::io(IoError::custom(IoKind::EndOfData, framing == InflateFraming::Gzip
                                                             ? "unexpected end of gzip stream"
                                                             : "unexpected end of deflate stream"));
}

}  // namespace

InflatingReader::InflatingReader(ImageFile file, std::unique_ptr<Inflater> inflater,
                                 InflateFraming framing, std::uint64_t progress_total)
    : file_(std::move(file)),
      inflater_(std::move(inflater)),
      framing_(framing),
      progress_total_(progress_total),
      input_buffer_(std::make_unique<std::array<std::byte, kInputBufferSize>>()) {}

Result<std::size_t> InflatingReader::read(std::span<std::byte> buffer) {
  // A failure drops the bytes already produced in that call, so going on after one would leave a
  // gap in the image.
  if (error_)
    return fail(*error_);
  std::size_t produced = 0;
  while (produced < buffer.size() && !image_ended_) {
    // The refill comes before the stream_ended_ check because begin_next_stream() takes an empty
    // input_ to mean the file is finished. If a gzip member ends exactly at byte 32768 of the
    // buffer, the next member shows up only after this refill.
    if (input_.empty() && !file_ended_) {
      if (Status filled = refill_input(); !filled)
        return remember(filled.error());
    }
    if (stream_ended_) {
      begin_next_stream();
      continue;
    }
    // Called even without input: the decoder may still hold output from earlier input.
    Result<InflateStep> step = inflater_->step(input_, buffer.subspan(produced));
    if (!step)
      return remember(step.error());
    // No progress with input left means bad data; with none left, the file ended inside a stream.
    // A zero-length file ends up here too, as truncated.
    if (step->consumed == 0 && step->produced == 0 && !step->stream_end) {
      if (input_.empty())
        return remember(truncated_stream(framing_));
      // A decoder that neither takes input nor gives output would make this loop spin.
      return remember(AppError::io(IoError::custom(IoKind::InvalidData, "corrupt deflate stream")));
    }
    // Unconsumed bytes stay in input_ for the next step, which may belong to the next member.
    input_ = input_.subspan(step->consumed);
    produced += step->produced;
    stream_ended_ = step->stream_end;
  }
  return produced;
}

// Overwrites the buffer that input_ points into, so it may run only once input_ is empty. A read
// of 0 bytes marks the end of the file.
Status InflatingReader::refill_input() {
  Result<std::size_t> count = file_.read(*input_buffer_);
  if (!count)
    return fail(count.error());
  input_ = std::span<const std::byte>(input_buffer_->data(), *count);
  file_ended_ = *count == 0;
  return {};
}

void InflatingReader::begin_next_stream() {
  // A ZIP entry holds one stream; a gzip file holds members up to its last byte.
  if (framing_ == InflateFraming::RawDeflate || input_.empty()) {
    image_ended_ = true;
    return;
  }
  inflater_->restart();
  stream_ended_ = false;
}

Result<std::size_t> InflatingReader::remember(AppError error) {
  error_ = error;
  return fail(std::move(error));
}

}  // namespace varnok
