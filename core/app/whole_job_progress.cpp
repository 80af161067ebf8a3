#include "core/app/whole_job_progress.h"

#include <algorithm>

namespace varnok {
namespace {

// Where each stage of a flash starts and ends within the whole; the three passes over the image
// take nearly all of the time, the image check least (it is often remembered).
constexpr double kCheckEnd = 0.10;
constexpr double kWriteEnd = 0.55;
constexpr double kVerifyEnd = 0.97;
constexpr double kReleasing = 0.98;

double share(const FlashProgressEvent& event) {
  return std::clamp(event.percent / 100.0, 0.0, 1.0);
}

}  // namespace

double WholeFlashProgress::on(const FlashProgressEvent& event) {
  const std::string_view phase = event.phase;
  double reached = 0;
  if (phase == "prepare") {
    reached = kCheckEnd * share(event);
  } else if (phase == "flash") {
    reached = kCheckEnd + (kWriteEnd - kCheckEnd) * share(event);
  } else if (phase == "flush") {
    // The first flush ends the write pass; one after the verify pass belongs to the header.
    reached = verified_ ? kVerifyEnd : kWriteEnd;
  } else if (phase == "verify") {
    verified_ = true;
    reached = kWriteEnd + (kVerifyEnd - kWriteEnd) * share(event);
  } else if (phase == "done") {
    reached = 1.0;
  } else {
    reached = kReleasing;
  }
  fraction_ = std::max(fraction_, reached);
  return fraction_;
}

}  // namespace varnok
