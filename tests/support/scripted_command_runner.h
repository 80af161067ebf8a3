/*
 * Stands in for running programs and for waiting, so code that does both can be tested without
 * either. A test queues results, lets the code under test run against them, then compares the
 * recorded specs and pauses with what it expects. Replies are matched to runs by order alone,
 * whatever program or arguments are asked for. One mutex guards the runner's queue and record; the
 * sleeper has no lock.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/command_runner.h"
#include "core/storage/sleeper.h"

namespace varnok::testing {

// Replays scripted program results in order and keeps every spec it was asked to run.
class ScriptedCommandRunner final : public CommandRunner {
 public:
  ScriptedCommandRunner& then(Result<CommandOutput> result) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(result));
    return *this;
  }
  ScriptedCommandRunner& then_output(std::string standard_output) {
    return then(CommandOutput{0, std::move(standard_output), {}});
  }
  ScriptedCommandRunner& then_exit(std::uint32_t exit_code, std::string standard_error,
                                   std::string standard_output = {}) {
    return then(CommandOutput{exit_code, std::move(standard_output), std::move(standard_error)});
  }

  Result<CommandOutput> run(const CommandSpec& spec) override {
    std::lock_guard lock(mutex_);
    // Recorded before the queue is checked, so an unscripted run also shows up in specs() and
    // scripts().
    specs_.push_back(spec);
    if (replies_.empty()) {
      // Marks the test as failed without ending it; the caller still needs a result, hence the
      // error below.
      ADD_FAILURE() << "unscripted run of " << spec.program;
      return fail(AppError::io(IoError::custom(IoKind::Other, "unscripted run")));
    }
    Result<CommandOutput> reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }

  std::vector<CommandSpec> specs() const {
    std::lock_guard lock(mutex_);
    return specs_;
  }
  // The script of each PowerShell run and the standard input of each diskpart run, in order.
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> scripts;
    for (const CommandSpec& spec : specs_) {
      // Standard input wins over arguments. A run with neither adds an empty string, which keeps
      // the indexes equal to those of specs().
      if (spec.standard_input)
        scripts.push_back(*spec.standard_input);
      else if (!spec.arguments.empty())
        scripts.push_back(spec.arguments.back());
      else
        scripts.emplace_back();
    }
    return scripts;
  }
  // Zero at the end of a test means that no scripted run was left out.
  std::size_t unused_replies() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Result<CommandOutput>> replies_;
  std::vector<CommandSpec> specs_;
};

// Remembers every pause instead of taking it.
class RecordingSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds duration) override { pauses.push_back(duration); }

  std::vector<std::chrono::milliseconds> pauses;
};

}  // namespace varnok::testing
