#pragma once

#include <chrono>
#include <optional>

namespace varnok::host {

// A web view process whose end or hang leaves the window without its page, from the least to
// the most severe: a reload brings back the first two, only a new web view the third.
enum class ProcessFailure {
  Unresponsive,  // the page's renderer process stopped responding
  Page,          // the page's renderer process ended
  Browser,       // the browser process ended, and every web view of it
};

// Decides when the window asks about a failed web view process. The runtime reports a hang again
// every few seconds for as long as it lasts, and a browser exit comes with the page's own, so the
// reports are collected and one question is asked at a time: about the most severe failure not
// yet answered, never while a question is open, and about a hang only once it is reported twice
// within `kHangConfirmation`. Once a question is answered, what came meanwhile is looked at again.
class FailureOffers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kHangConfirmation = std::chrono::seconds(10);

  void report(ProcessFailure failure, Clock::time_point at);
  // The failure to ask about now, if any; the question counts as open until `answered`.
  std::optional<ProcessFailure> next_question();
  // The open question was answered; `recovered` when the page was brought back (reloaded, or its
  // web view made again), which settles every failure it could settle.
  void answered(bool recovered);
  bool question_open() const { return open_.has_value(); }

 private:
  std::optional<ProcessFailure> open_;
  std::optional<ProcessFailure> pending_;
  std::optional<Clock::time_point> last_hang_report_;
};

}  // namespace varnok::host
