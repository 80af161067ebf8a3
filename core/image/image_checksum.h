#pragma once

#include <cstdint>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/app/event_sink.h"
#include "core/image/checksum_memo.h"
#include "core/image/image_source.h"

namespace varnok {

// The image hash: the first 8 bytes of SHA-256 of the expanded image as 16 lower-case hex
// digits, with the number of expanded bytes and the digest of every chunk. One streaming pass
// with "prepare" progress events; the flash cancel flag is polled before every chunk.
Result<ImageHash> compute_image_hash(const ImageSource& source, EventSink& events,
                                     const CancelFlag& flash_cancel);

// Checks the image against the hash in its file name and returns that hash with the image's
// expanded size and chunk digests. A file already hashed in this process, unchanged since, is
// taken from the memo without reading it.
Result<ImageHash> validate_image_checksum(const ImageSource& source, EventSink& events,
                                          const CancelFlag& flash_cancel, ChecksumMemo& memo);

}  // namespace varnok
