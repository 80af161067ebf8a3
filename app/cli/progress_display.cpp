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
  const long long total = std::max(0LL, static_cast<long long>(std::floor(seconds + 0.5)));
  const long long hours = total / 3600;
  const long long minutes = (total % 3600) / 60;
  const long long rest = total % 60;
  if (hours > 0)
    return std::to_string(hours) + "h " + two_digits(minutes) + "m";
  if (minutes > 0)
    return std::to_string(minutes) + "m " + two_digits(rest) + "s";
  return std::to_string(rest) + "s";
}

std::string format_rate(double bytes_per_second) {
  const double megabytes = bytes_per_second / 1048576.0;
  const int decimals = megabytes >= 100 ? 0 : megabytes >= 10 ? 1 : 2;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f MB/s", decimals, megabytes);
  return text;
}

std::string ProgressDisplay::describe(const ProgressUpdate& update, Clock::time_point now) {
  std::string line = "[" + update.phase + "] " + update.message;
  if (update.message.find('%') == std::string::npos) {
    line += " " + std::to_string(update.percent) + "%";
  }
  const auto elapsed = now - phase_start_time_;
  if (elapsed >= kMinimumMeasurement && update.done > phase_start_done_ && update.total > 1) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = static_cast<double>(update.done - phase_start_done_) / seconds;
    line += "  " + format_rate(rate);
    if (update.done < update.total) {
      line += "  ETA " + format_duration(static_cast<double>(update.total - update.done) / rate);
    }
  }
  return line;
}

void ProgressDisplay::show(const ProgressUpdate& update, Clock::time_point now) {
  if (update.phase != phase_) {
    phase_ = update.phase;
    phase_start_done_ = update.done;
    phase_start_time_ = now;
  }
  const std::string line = describe(update, now);
  if (terminal_) {
    out_ << "\r\x1b[2K" << line << std::flush;
    line_open_ = true;
    return;
  }
  const std::uint32_t decile = update.percent / 10;
  if (update.message != last_message_ || decile != last_printed_decile_) {
    out_ << line << "\n" << std::flush;
    last_message_ = update.message;
    last_printed_decile_ = decile;
  }
}

void ProgressDisplay::finish() {
  if (line_open_)
    out_ << "\n" << std::flush;
  line_open_ = false;
}

}  // namespace varnok::cli
