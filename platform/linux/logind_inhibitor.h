#pragma once

#include <memory>

#include "core/app/job_watch.h"

namespace varnok {

// Keeps the machine from going to sleep, on idle or on request, while a job runs: a logind
// inhibitor lock taken over the system bus for the job and released when it ends. Where no
// logind answers, the job goes on without one.
std::shared_ptr<JobWatcher> make_logind_inhibitor();

}  // namespace varnok
