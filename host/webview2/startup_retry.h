#pragma once

#include <windows.h>

#include <chrono>

namespace varnok::host {

// Whether a failed start of the web view is tried again. A copy that has just ended (the one that
// relaunched this one elevated) may still hold the web view's data folder for a few seconds, until
// its browser processes have gone; that, and only that, is waited out, for at most `kBudget` from
// the first attempt. Any other failure is final at once.
class StartupRetry {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kBudget = std::chrono::seconds(10);
  static constexpr UINT kDelayMs = 250;

  // The first attempt starts now (or at `first`).
  explicit StartupRetry(Clock::time_point first = Clock::now()) : first_(first) {}
  bool should_retry(HRESULT failure, Clock::time_point now = Clock::now()) const;
  // A new series, after the browser process ended: the budget starts again.
  void restart(Clock::time_point first = Clock::now()) { first_ = first; }

 private:
  Clock::time_point first_;
};

// The failures that mean another browser process still holds the data folder.
bool data_folder_in_use(HRESULT failure);

}  // namespace varnok::host
