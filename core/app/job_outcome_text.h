#pragma once

#include <optional>
#include <string>

#include "core/app/job_watch.h"

namespace varnok {

// What a notification says about a job that ended: a title and one line.
struct OutcomeNotice {
  std::string title;
  std::string body;
  bool failed = false;
};

// None for a job the person canceled: they are at the window already.
std::optional<OutcomeNotice> outcome_notice(LongJob job, const JobEnd& end);

}  // namespace varnok
