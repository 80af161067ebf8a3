#include "core/catalogue/background_sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <vector>

namespace varnok {
namespace {

// Records every sync; the first one can be made to fail, as a lost write would.
class RecordingSync {
 public:
  explicit RecordingSync(bool first_fails = false) : first_fails_(first_fails) {}

  FileSync function() {
    return [this](const std::filesystem::path& path) -> Status {
      const std::lock_guard lock(mutex_);
      paths_.push_back(path);
      if (paths_.size() == 1)
        first_call_.set_value();
      if (first_fails_ && paths_.size() == 1)
        return fail(AppError::io(IoError::from_errno(EIO)));
      return {};
    };
  }
  // Waits (bounded, so a broken build fails instead of hanging) until a sync has started.
  bool wait_for_first_call() {
    return first_call_future_.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  std::size_t calls() {
    const std::lock_guard lock(mutex_);
    return paths_.size();
  }

 private:
  bool first_fails_;
  std::mutex mutex_;
  std::vector<std::filesystem::path> paths_;
  std::promise<void> first_call_;
  std::future<void> first_call_future_ = first_call_.get_future();
};

TEST(BackgroundSyncTest, SyncsWhileWritingAndOnceMoreAtTheEnd) {
  RecordingSync recorder;
  BackgroundSync sync(recorder.function(), "image.part", 100);
  sync.note_written(60);
  sync.note_written(60);
  ASSERT_TRUE(recorder.wait_for_first_call());
  ASSERT_TRUE(sync.finish());
  EXPECT_EQ(recorder.calls(), 2u);
}

TEST(BackgroundSyncTest, BelowTheThresholdOnlyTheFinalSyncRuns) {
  RecordingSync recorder;
  BackgroundSync sync(recorder.function(), "image.part", 100);
  sync.note_written(99);
  ASSERT_TRUE(sync.finish());
  EXPECT_EQ(recorder.calls(), 1u);
}

// The system reports a lost write to one sync only; the final sync would succeed over it.
TEST(BackgroundSyncTest, AFailedBackgroundSyncFailsTheFinish) {
  RecordingSync recorder(/*first_fails=*/true);
  BackgroundSync sync(recorder.function(), "image.part", 10);
  sync.note_written(10);
  ASSERT_TRUE(recorder.wait_for_first_call());
  const Status finished = sync.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().io_error()->os_code(), EIO);
}

TEST(BackgroundSyncTest, AnUnfinishedDownloadGetsNoFinalSync) {
  RecordingSync recorder;
  { BackgroundSync sync(recorder.function(), "image.part", 1000); }
  EXPECT_EQ(recorder.calls(), 0u);

  BackgroundSync without(FileSync{}, "image.part", 1);
  without.note_written(10);
  EXPECT_TRUE(without.finish());
}

}  // namespace
}  // namespace varnok
