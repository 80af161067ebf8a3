/*
 * Turns progress updates into status lines for one card or several. In both displays `show`
 * records where and when a phase began, `phase_rate` measures speed from that baseline, and
 * `describe` builds the text. The caller passes in the current time, so nothing here reads a
 * clock. On a terminal the line stays open and is overwritten until `finish` ends it; elsewhere
 * whole lines are printed, and only on certain changes.
 */
#include "app/cli/progress_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace varnok::cli {
namespace {

std::string two_digits(long long value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

// Below a second of measurement the rate is noise.
constexpr std::chrono::milliseconds kMinimumMeasurement{1000};

}  // namespace

std::string format_duration(double seconds) {
  // Rounding comes before the split into units, so 59.5 becomes 60 and prints as "1m 00s", not
  // "60s". Negative input gives "0s".
  const long long total = std::max(0LL, static_cast<long long>(std::floor(seconds + 0.5)));
  const long long hours = total / 3600;
  const long long minutes = (total % 3600) / 60;
  const long long rest = total % 60;
  // From an hour up the seconds are dropped: 3725 prints as "1h 02m".
  if (hours > 0)
    return std::to_string(hours) + "h " + two_digits(minutes) + "m";
  if (minutes > 0)
    return std::to_string(minutes) + "m " + two_digits(rest) + "s";
  return std::to_string(rest) + "s";
}

std::string format_rate(double bytes_per_second) {
  // The unit is 1048576 bytes, so 52428800 bytes per second is 50 and prints as "50.0 MB/s".
  // Decimals are chosen before rounding, so 9.996 prints as "10.00 MB/s".
  const double megabytes = bytes_per_second / 1048576.0;
  const int decimals = megabytes >= 100 ? 0 : megabytes >= 10 ? 1 : 2;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f MB/s", decimals, megabytes);
  return text;
}

namespace {

// Bytes per second since the phase began, once there is enough of a measurement.
std::optional<double> phase_rate(const ProgressUpdate& update, std::uint64_t start_done,
                                 Clock::time_point start_time, Clock::time_point now) {
  const auto elapsed = now - start_time;
  // Requiring progress past the start keeps the unsigned subtraction below from wrapping and makes
  // every returned rate positive, so callers can divide by it.
  if (elapsed < kMinimumMeasurement || update.done <= start_done || update.total <= 1)
    return std::nullopt;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return static_cast<double>(update.done - start_done) / seconds;
}

}  // namespace

std::string ProgressDisplay::describe(const ProgressUpdate& update, Clock::time_point now) {
  std::string line = "[" + update.phase + "] " + update.message;
  // A message that contains a percent sign is taken to carry its own figure, so none is added.
  if (update.message.find('%') == std::string::npos) {
    line += " " + std::to_string(update.percent) + "%";
  }
  if (const auto rate = phase_rate(update, phase_start_done_, phase_start_time_, now)) {
    line += "  " + format_rate(*rate);
    // With 100 of 200 MB done two seconds after a start at zero, the rate is 50 MB/s and the line
    // ends in "ETA 2s". The test also keeps `total - done` from wrapping.
    if (update.done < update.total) {
      line += "  ETA " + format_duration(static_cast<double>(update.total - update.done) / *rate);
    }
  }
  return line;
}

void ProgressDisplay::show(const ProgressUpdate& update, Clock::time_point now) {
  // This must run before `describe`, which reads the baseline. Taking `done` as the start keeps
  // bytes already counted at the phase's first event out of the rate.
  if (update.phase != phase_) {
    phase_ = update.phase;
    phase_start_done_ = update.done;
    phase_start_time_ = now;
  }
  const std::string line = describe(update, now);
  if (terminal_) {
    // Returns to the first column and erases the whole line, so a shorter text leaves no remains
    // of a longer one.
    out_ << "\r\x1b[2K" << line << std::flush;
    line_open_ = true;
    return;
  }
  // Integer division: 39 gives 3 and 40 gives 4, so a line is due at 40. A new phase alone prints
  // nothing if message and decile stay the same.
  const std::uint32_t decile = update.percent / 10;
  if (update.message != last_message_ || decile != last_printed_decile_) {
    out_ << line << "\n" << std::flush;
    last_message_ = update.message;
    last_printed_decile_ = decile;
  }
}

void ProgressDisplay::finish() {
  // Does nothing when no redrawn line is open, so a repeated call adds no blank line.
  if (line_open_)
    out_ << "\n" << std::flush;
  line_open_ = false;
}

MultiCardDisplay::MultiCardDisplay(std::ostream& out, bool terminal, std::vector<std::string> cards)
    : out_(out), terminal_(terminal) {
  for (std::string& card : cards) {
    CardState state;
    state.name = std::move(card);
    cards_.push_back(std::move(state));
  }
}

void MultiCardDisplay::show(const std::string& card, const ProgressUpdate& update,
                            Clock::time_point now) {
  const auto found = std::find_if(cards_.begin(), cards_.end(),
                                  [&](const CardState& state) { return state.name == card; });
  // Updates for a name not given to the constructor are dropped.
  if (found == cards_.end())
    return;
  CardState& state = *found;
  const bool new_phase = update.phase != state.phase;
  // Both comparisons need the old state, so they must come before the assignments below.
  const bool new_decile = update.percent / 10 != state.percent / 10;
  if (new_phase) {
    state.phase = update.phase;
    state.phase_start_done = update.done;
    state.phase_start_time = now;
  }
  state.percent = update.percent;
  const auto rate = phase_rate(update, state.phase_start_done, state.phase_start_time, now);
  // Cleared on each update so that a finished card or a fresh phase does not leave an old estimate
  // in the shared ETA.
  state.seconds_left.reset();
  if (rate && update.done < update.total)
    state.seconds_left = static_cast<double>(update.total - update.done) / *rate;
  if (terminal_) {
    out_ << "\r\x1b[2K" << describe() << std::flush;
    line_open_ = true;
  } else if (new_phase || new_decile) {
    out_ << describe() << "\n" << std::flush;
  }
}

std::string MultiCardDisplay::describe() const {
  std::string line;
  std::optional<double> slowest;
  for (const CardState& state : cards_) {
    if (!line.empty())
      line += " | ";
    line += state.name + " " + (state.phase.empty() ? "waiting" : state.phase) + " " +
            std::to_string(state.percent) + "%";
    // Keeps the largest estimate: cards needing 20 and 65 seconds give "ETA 1m 05s". Cards without
    // an estimate do not count.
    if (state.seconds_left && (!slowest || *state.seconds_left > *slowest))
      slowest = state.seconds_left;
  }
  if (slowest)
    line += "  ETA " + format_duration(*slowest);
  return line;
}

void MultiCardDisplay::finish() {
  if (line_open_)
    out_ << "\n" << std::flush;
  line_open_ = false;
}

}  // namespace varnok::cli
