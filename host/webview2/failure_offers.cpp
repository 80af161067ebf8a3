#include "host/webview2/failure_offers.h"

#include <algorithm>
#include <utility>

namespace varnok::host {
namespace {

std::optional<ProcessFailure> worst(std::optional<ProcessFailure> a, ProcessFailure b) {
  return a ? std::max(*a, b) : b;
}

}  // namespace

void FailureOffers::report(ProcessFailure failure, Clock::time_point at) {
  if (failure != ProcessFailure::Unresponsive) {
    pending_ = worst(pending_, failure);
    return;
  }
  // One report may be a page busy for a moment; a second one soon after is a hang.
  const bool hung = last_hang_report_ && at - *last_hang_report_ <= kHangConfirmation;
  last_hang_report_ = at;
  if (hung)
    pending_ = worst(pending_, failure);
}

std::optional<ProcessFailure> FailureOffers::next_question() {
  if (open_ || !pending_)
    return std::nullopt;
  open_ = std::exchange(pending_, std::nullopt);
  return open_;
}

void FailureOffers::answered(bool recovered) {
  const ProcessFailure asked = *std::exchange(open_, std::nullopt);
  if (recovered) {
    // A reload serves a hung or ended page; a new web view serves everything.
    last_hang_report_.reset();
    if (asked == ProcessFailure::Browser || pending_ != ProcessFailure::Browser)
      pending_.reset();
    return;
  }
  // Reports of the hang while the question was open are about the hang just declined: it is
  // asked about again only if it is still reported after this.
  if (pending_ == ProcessFailure::Unresponsive)
    pending_.reset();
}

}  // namespace varnok::host
