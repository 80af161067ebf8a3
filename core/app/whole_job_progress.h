#pragma once

#include <string_view>

#include "core/app/records.h"

namespace varnok {

// The share of a whole flash done so far, from its progress events: the image check, the write
// and the verify pass each count for their share of the bytes the job moves, the header and the
// card's release for the rest. Never moves backwards, so a pass that restarts its own count
// (the header's check after the verify pass) does not pull the dock's bar back.
class WholeFlashProgress {
 public:
  double on(const FlashProgressEvent& event);

 private:
  double fraction_ = 0;
  bool verified_ = false;
};

}  // namespace varnok
