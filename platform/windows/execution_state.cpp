#include "platform/windows/execution_state.h"

#include <windows.h>

namespace varnok {
namespace {

// The state belongs to the thread that sets it; the watch is made and destroyed on the job's own
// thread, so each running job holds and releases its own request.
class SystemRequired final : public JobWatch {
 public:
  SystemRequired() { SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }
  ~SystemRequired() override { SetThreadExecutionState(ES_CONTINUOUS); }
  SystemRequired(const SystemRequired&) = delete;
  SystemRequired& operator=(const SystemRequired&) = delete;
};

class ExecutionStateKeeper final : public JobWatcher {
 public:
  std::unique_ptr<JobWatch> watch(LongJob) noexcept override {
    return std::make_unique<SystemRequired>();
  }
};

}  // namespace

std::shared_ptr<JobWatcher> make_execution_state_keeper() {
  return std::make_shared<ExecutionStateKeeper>();
}

}  // namespace varnok
