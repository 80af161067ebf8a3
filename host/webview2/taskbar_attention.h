#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>

#include "core/app/job_watch.h"

namespace varnok::host {

using PostToWindow = std::function<void(std::function<void()>)>;

// What the window does on the desktop while a job runs: the taskbar button shows its progress
// (red when it failed, none when idle), a restart or sign-out during a flash warns first, and the
// button flashes at the end when the window is not in front. Every call reaches the window's own
// thread through `post`, since the taskbar and the shutdown reason belong to that thread.
class TaskbarAttention final : public JobWatcher {
 public:
  // The window the jobs report to; before it exists, jobs show nothing.
  void attach(HWND window, PostToWindow post);
  std::unique_ptr<JobWatch> watch(LongJob job) noexcept override;

 private:
  std::mutex mutex_;
  HWND window_ = nullptr;
  PostToWindow post_;
};

}  // namespace varnok::host
