/*
 * Picks a notification's wording by outcome first and by job second. Only a failed job contributes
 * text of its own, cut to its first line.
 */
#include "core/app/job_outcome_text.h"

namespace varnok {

std::optional<OutcomeNotice> outcome_notice(LongJob job, const JobEnd& end) {
  switch (end.outcome) {
    case JobOutcome::Canceled:
      return std::nullopt;
    case JobOutcome::Succeeded:
      if (job == LongJob::Flash)
        return OutcomeNotice{"SD card ready", "The card is written, verified and safe to remove.",
                             false};
      return OutcomeNotice{"Image downloaded", "Confirm in Varnok Flasher to write the SD card.",
                           false};
    // Leaves the switch so that both jobs share the failure notice below.
    case JobOutcome::Failed:
      break;
  }
  return OutcomeNotice{job == LongJob::Flash ? "Flashing failed" : "Download failed",
                       first_line(end.failure), true};
}

}  // namespace varnok
