#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/app/command_bodies.h"

namespace varnok {

// The two jobs that run for minutes while the person may turn to other work.
enum class LongJob { Flash, Download };

enum class JobOutcome { Succeeded, Canceled, Failed };

struct JobEnd {
  JobOutcome outcome = JobOutcome::Succeeded;
  std::string failure;  // the failure's message; empty unless the job failed
};

// What the desktop around the program follows of one running job: keeping the machine awake,
// the dock's progress, the notification at its end. Called on the job's own thread; never throws.
class JobWatch {
 public:
  virtual ~JobWatch() = default;
  // The share of the whole job done so far, 0 to 1; it never decreases within a job.
  virtual void progressed(double /*fraction*/) noexcept {}
  // Called at most once, when the job has its outcome, before the watch is destroyed.
  virtual void ended(const JobEnd& /*end*/) noexcept {}
};

class JobWatcher {
 public:
  virtual ~JobWatcher() = default;
  // Starts following a job; the watch lives exactly as long as the job.
  virtual std::unique_ptr<JobWatch> watch(LongJob job) noexcept = 0;
};

// One watcher that hands every job to each of `watchers` in turn.
std::shared_ptr<JobWatcher> all_of(std::vector<std::shared_ptr<JobWatcher>> watchers);

// Makes `watcher` follow every flash and download the bodies run.
void watch_long_jobs(CommandBodies& bodies, std::shared_ptr<JobWatcher> watcher);

// The first line of a failure's message: what a notification has room for.
std::string first_line(const std::string& message);

}  // namespace varnok
