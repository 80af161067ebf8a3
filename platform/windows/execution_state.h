#pragma once

#include <memory>

#include "core/app/job_watch.h"

namespace varnok {

// Keeps the machine from sleeping on idle while a job runs: the job's thread tells Windows that
// it needs the system until the job ends.
std::shared_ptr<JobWatcher> make_execution_state_keeper();

}  // namespace varnok
