/*
 * Mirrors a long job on the window's taskbar button and, for a flash, registers a reason against
 * shutdown. TaskbarAttention hands out a watch per job, which turns the job's start, progress, end
 * and its own destruction into tasks posted to the window. The tasks capture copies and a shared
 * slot for the button, not the watch, so they may run after it is gone. The first task fills the
 * slot, so tasks must run in the order they were posted.
 */
#include "host/webview2/taskbar_attention.h"

#include <shobjidl.h>

#include <cmath>

namespace varnok::host {
namespace {

constexpr ULONGLONG kProgressSteps = 1000;

// The shell's taskbar object, made on the window's thread on first use.
class TaskbarButton {
 public:
  // If creation or HrInit fails, list_ stays null and show does nothing: the job goes on without a
  // progress bar.
  explicit TaskbarButton(HWND window) : window_(window) {
    ITaskbarList3* list = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ITaskbarList3, reinterpret_cast<void**>(&list)))) {
      if (SUCCEEDED(list->HrInit()))
        list_ = list;
      else
        list->Release();
    }
  }
  ~TaskbarButton() {
    if (list_ != nullptr)
      list_->Release();
  }
  TaskbarButton(const TaskbarButton&) = delete;
  TaskbarButton& operator=(const TaskbarButton&) = delete;

  void show(TBPFLAG state, ULONGLONG done) {
    if (list_ == nullptr)
      return;
    list_->SetProgressState(window_, state);
    if (state != TBPF_NOPROGRESS)
      list_->SetProgressValue(window_, done, kProgressSteps);
  }

 private:
  HWND window_;
  ITaskbarList3* list_ = nullptr;
};

class TaskbarWatch final : public JobWatch {
 public:
  TaskbarWatch(LongJob job, HWND window, PostToWindow post)
      : job_(job), window_(window), post_(std::move(post)) {
    post_([button = button_, window = window_, job = job_] {
      *button = std::make_shared<TaskbarButton>(window);
      (*button)->show(TBPF_NORMAL, 0);
      // A restart or sign-out asks first while a card is being written.
      if (job == LongJob::Flash)
        ShutdownBlockReasonCreate(window, L"Writing an SD card");
    });
  }

  void progressed(double fraction) noexcept override {
    // Rounds to thousandths: 0.2503 gives 250, and a following 0.2504 gives 250 again and posts
    // nothing, which keeps frequent reports from filling the window's queue.
    const auto done = static_cast<ULONGLONG>(std::lround(fraction * kProgressSteps));
    if (done == shown_)
      return;
    shown_ = done;
    post_([button = button_, done] {
      if (*button)
        (*button)->show(TBPF_NORMAL, done);
    });
  }

  void ended(const JobEnd& end) noexcept override {
    const bool failed = end.outcome == JobOutcome::Failed;
    post_([button = button_, window = window_, failed] {
      // A failure leaves a full red bar, 1000 of 1000; any other outcome removes the bar.
      if (*button)
        (*button)->show(failed ? TBPF_ERROR : TBPF_NOPROGRESS, kProgressSteps);
      if (GetForegroundWindow() != window) {
        FLASHWINFO flash{sizeof(FLASHWINFO), window, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
        FlashWindowEx(&flash);
      }
    });
    ended_ = true;
  }

  ~TaskbarWatch() override {
    post_([button = button_, window = window_, job = job_, ended = ended_] {
      // A watch destroyed without ended still has its bar up and clears it here; after ended, a
      // red bar has to stay visible.
      if (!ended && *button)
        (*button)->show(TBPF_NOPROGRESS, 0);
      if (job == LongJob::Flash)
        ShutdownBlockReasonDestroy(window);
    });
  }

 private:
  LongJob job_;
  HWND window_;
  PostToWindow post_;
  std::shared_ptr<std::shared_ptr<TaskbarButton>> button_ =
      std::make_shared<std::shared_ptr<TaskbarButton>>();
  ULONGLONG shown_ = 0;
  bool ended_ = false;
};

// Until the window exists there is nothing to show on.
class NoWatch final : public JobWatch {};

}  // namespace

void TaskbarAttention::attach(HWND window, PostToWindow post) {
  const std::lock_guard lock(mutex_);
  window_ = window;
  post_ = std::move(post);
}

std::unique_ptr<JobWatch> TaskbarAttention::watch(LongJob job) noexcept {
  const std::lock_guard lock(mutex_);
  if (window_ == nullptr || !post_)
    return std::make_unique<NoWatch>();
  // The watch gets its own copy of post_, so it needs neither the lock nor this object afterwards.
  return std::make_unique<TaskbarWatch>(job, window_, post_);
}

}  // namespace varnok::host
