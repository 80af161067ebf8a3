#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace varnok::cli {

using Clock = std::chrono::steady_clock;

// "1m 05s", "1h 02m", "7s": whole seconds, halves rounded up.
std::string format_duration(double seconds);
// "1.00 MB/s", "50.0 MB/s", "123 MB/s".
std::string format_rate(double bytes_per_second);

struct ProgressUpdate {
  std::string phase;
  std::string message;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint32_t percent = 0;
};

// Shows progress events: one line redrawn in place on a terminal, plain lines otherwise (a new
// line when the message changes or every tenth percent). Speed and remaining time are measured
// from the first event of the current phase.
class ProgressDisplay {
 public:
  ProgressDisplay(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

  void show(const ProgressUpdate& update, Clock::time_point now);
  // Ends the redrawn line so later output starts on a fresh one.
  void finish();

 private:
  std::string describe(const ProgressUpdate& update, Clock::time_point now);

  std::ostream& out_;
  bool terminal_;
  std::string phase_;
  std::string last_message_;
  std::uint32_t last_printed_decile_ = 0;
  std::uint64_t phase_start_done_ = 0;
  Clock::time_point phase_start_time_{};
  bool line_open_ = false;
};

// Shows the progress of several cards on one line: each card's phase and percent, and the time
// the slowest card still needs for its current phase. On a terminal the line is redrawn; otherwise
// a line is printed when a card enters a phase or passes a tenth of it.
class MultiCardDisplay {
 public:
  MultiCardDisplay(std::ostream& out, bool terminal, std::vector<std::string> cards);

  void show(const std::string& card, const ProgressUpdate& update, Clock::time_point now);
  void finish();

 private:
  struct CardState {
    std::string name;
    std::string phase;
    std::uint32_t percent = 0;
    std::uint64_t phase_start_done = 0;
    Clock::time_point phase_start_time{};
    std::optional<double> seconds_left;
  };
  std::string describe() const;

  std::ostream& out_;
  bool terminal_;
  std::vector<CardState> cards_;
  bool line_open_ = false;
};

}  // namespace varnok::cli
