#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varnok {

// Runs blocking work away from the thread that dispatches commands.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // May throw when no worker can be started.
  virtual void run(std::function<void()> task) = 0;
};

// Starts a new thread whenever every existing one is busy, so a long flash never holds up the
// short listings that the page repeats on timers. Finishes queued work and joins on destruction.
class WorkerPool final : public TaskRunner {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() override;

  void run(std::function<void()> task) override;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace varnok
