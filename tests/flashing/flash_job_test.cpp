#include "core/flashing/flash_job.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <span>

#include "core/image/sha256.h"
#include "support/fake_block_device.h"
#include "support/recording_event_sink.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The disks of a machine with one card in a reader; every call is logged.
class FakeStorage final : public StorageBackend {
 public:
  FakeStorage(fs::path device_path, fs::path mount_root)
      : device_path_(std::move(device_path)), mount_root_(std::move(mount_root)) {}

  std::vector<FlashTarget> targets = {{"sdb", "Card Reader", 64 * kMiB, StorageKind::SdCard}};
  std::vector<std::string> calls;

  Result<std::vector<FlashTarget>> enumerate_flash_targets() override {
    calls.push_back("enumerate");
    return targets;
  }
  Result<fs::path> raw_device_path(std::string_view device) override {
    calls.push_back("path " + std::string(device));
    return device_path_;
  }
  Status clean_disk(std::string_view device) override { return log("clean", device); }
  Status rescan_disks() override { return log("rescan", ""); }
  Result<PartitionId> find_fat_partition(std::string_view device) override {
    calls.push_back("find-fat " + std::string(device));
    return PartitionId{"sdb:1"};
  }
  Result<fs::path> mount_partition(const PartitionId& partition) override {
    calls.push_back("mount " + partition.text);
    return mount_root_;
  }
  Status safely_unmount(std::string_view device) override { return log("unmount", device); }
  Result<bool> is_process_elevated() override { return true; }
  Result<RelaunchOutcome> relaunch_as_admin() override { return RelaunchOutcome::AlreadyElevated; }

 private:
  Status log(const std::string& call, std::string_view device) {
    calls.push_back(device.empty() ? call : call + " " + std::string(device));
    return {};
  }

  fs::path device_path_;
  fs::path mount_root_;
};

// Opens the fake card at its path and ordinary files (wifi.txt) with the system's opener.
class CardAndFilesOpener final : public DeviceOpener {
 public:
  explicit CardAndFilesOpener(testing::FakeDisk& disk) : disk_(disk) {}
  IoResult<std::unique_ptr<BlockDevice>> open(const fs::path& path, DeviceAccess access) override {
    if (path == disk_.path())
      return disk_.opener().open(path, access);
    return files_->open(path, access);
  }

 private:
  testing::FakeDisk& disk_;
  std::unique_ptr<DeviceOpener> files_ = make_system_device_opener();
};

std::string hash_name_of(const std::vector<char>& bytes) {
  const std::unique_ptr<Sha256> sha = make_sha256();
  sha->update(std::as_bytes(std::span(bytes)));
  const Sha256Digest digest = sha->finish();
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 8; ++i) {
    hex += kHex[std::to_integer<int>(digest[i]) >> 4];
    hex += kHex[std::to_integer<int>(digest[i]) & 15];
  }
  return hex;
}

class FlashJobTest : public ::testing::Test {
 protected:
  FlashJobTest() {
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "card-root");
    image_ = make_image(20 * kMiB + 123);
  }

  static fs::path test_folder() {
    return fs::temp_directory_path() /
           (std::string("varnok-flash-job-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  ~FlashJobTest() override { fs::remove_all(folder_); }

  fs::path make_image(std::size_t size) {
    std::vector<char> bytes(size);
    std::mt19937 random(7);
    for (char& byte : bytes)
      byte = static_cast<char>(random());
    image_bytes_ = bytes;
    const fs::path path = folder_ / ("varnok-1.0.0-" + hash_name_of(bytes) + ".img");
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
  }

  Result<StartFlashResult> flash(const std::string& ssid, const std::string& device = "sdb") {
    const FlashJobServices services{storage_,
                                    opener_,
                                    events_,
                                    shared_,
                                    memo_,
                                    [this](std::string_view name) -> std::optional<std::string> {
                                      const auto found = environment_.find(std::string(name));
                                      if (found == environment_.end())
                                        return std::nullopt;
                                      return found->second;
                                    }};
    return run_flash_job({image_.string(), device, ssid, "pass word", std::nullopt}, services);
  }

  std::vector<std::string> phases_and_messages() const {
    std::vector<std::string> seen;
    for (const auto& event : events_.events()) {
      std::string line = event.payload["phase"].get<std::string>() + ": " +
                         event.payload["message"].get<std::string>();
      if (seen.empty() || seen.back() != line)
        seen.push_back(line);
    }
    return seen;
  }

  const fs::path folder_ = test_folder();
  fs::path image_;
  std::vector<char> image_bytes_;
  testing::FakeDisk disk_;
  CardAndFilesOpener opener_{disk_};
  FakeStorage storage_{disk_.path(), folder_ / "card-root"};
  testing::RecordingEventSink events_;
  SharedState shared_;
  ChecksumMemo memo_;
  std::map<std::string, std::string> environment_;
};

TEST_F(FlashJobTest, WifiModeWritesTheImageAndTheConfigurationFile) {
  const Result<StartFlashResult> result = flash("home net");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->hotspot_mode);
  EXPECT_EQ(result->wifi_file_path, (folder_ / "card-root" / "wifi.txt").string());

  std::ifstream wifi(folder_ / "card-root" / "wifi.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(wifi), {}), "home net\npass word\n\n");
  const auto written = disk_.contents(0, image_bytes_.size());
  EXPECT_TRUE(std::equal(written.begin(), written.end(),
                         reinterpret_cast<const std::byte*>(image_bytes_.data())));
  EXPECT_EQ(storage_.calls,
            (std::vector<std::string>{"enumerate", "path sdb", "clean sdb", "rescan",
                                      "find-fat sdb", "mount sdb:1", "unmount sdb"}));
  const std::vector<std::string> expected_start = {"prepare: Validating image checksum"};
  const auto seen = phases_and_messages();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), expected_start.front());
  EXPECT_EQ(std::vector<std::string>(seen.end() - 4, seen.end()),
            (std::vector<std::string>{"mount: Mounting flashed disk", "config: Writing wifi.txt",
                                      "finalize: Safely unmounting SD card",
                                      "done: Flashing completed"}));
  const auto last = events_.events().back().payload;
  EXPECT_EQ(last["bytesWritten"], image_bytes_.size());
  EXPECT_EQ(last["percent"], 100);
}

TEST_F(FlashJobTest, BlankSsidIsHotspotModeAndLeavesThePartitionAlone) {
  const Result<StartFlashResult> result = flash(" \t");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (StartFlashResult{std::nullopt, true}));
  EXPECT_FALSE(fs::exists(folder_ / "card-root" / "wifi.txt"));
  EXPECT_EQ(storage_.calls, (std::vector<std::string>{"enumerate", "path sdb", "clean sdb",
                                                      "rescan", "unmount sdb"}));
  EXPECT_EQ(phases_and_messages().back(),
            "done: Flashing completed. Hotspot mode enabled (connect to Wi-Fi varnok).");
}

TEST_F(FlashJobTest, RefusedBeforeTheCardIsTouched) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string device;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"blank image path", [this] { image_ = "  "; }, "sdb",
       "Invalid input: image path is required"},
      {"blank target", [] {}, " ", "Invalid input: target device is required"},
      {"path-like target", [] {}, "\\\\.\\PhysicalDrive1",
       "Invalid input: invalid target device identifier"},
      {"card unplugged", [] {}, "sdc", "Invalid input: selected SD card is no longer available"},
      {"card too small as listed", [this] { storage_.targets[0].size_bytes = 20 * kMiB + 122; },
       "sdb",
       "Invalid input: Image does not fit on the selected SD card: image requires 20971643 "
       "bytes, card holds 20971642 bytes. Use a larger card."},
      {"cancel requested", [this] { shared_.flash_cancel.request(); }, "sdb",
       "Flashing canceled by user."},
      {"wrong hash in the name",
       [this] {
         const fs::path renamed = folder_ / "varnok-1.0.0-0123456789abcdef.img";
         fs::rename(image_, renamed);
         image_ = renamed;
       },
       "sdb", "Invalid input: Image integrity check failed: filename hash `0123456789abcdef`"},
  };
  for (const Case& c : cases) {
    storage_.calls.clear();
    const fs::path original = image_;
    c.arrange();
    const Result<StartFlashResult> result = flash("net", c.device);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().message().starts_with(c.message))
        << c.name << ": " << result.error().message();
    EXPECT_EQ(std::count(storage_.calls.begin(), storage_.calls.end(), "clean sdb"), 0) << c.name;
    EXPECT_EQ(disk_.transfers().size(), 0u) << c.name;
    if (fs::exists(image_) && image_ != original)
      fs::rename(image_, original);
    image_ = original;
    shared_.flash_cancel.clear();
    storage_.targets[0].size_bytes = 64 * kMiB;
  }
}

TEST_F(FlashJobTest, ForcedFlashFailureHitsOnlyTheFirstJob) {
  environment_["VARNOK_FORCE_FLASH_FAIL"] = "1";
  const fs::path real_image = image_;
  image_ = folder_ / "missing.img";
  const Result<StartFlashResult> first = flash("");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Verification failed: Forced flash failure for test.");
  image_ = real_image;
  EXPECT_TRUE(flash(""));
}

TEST_F(FlashJobTest, ForcedVerifyFailureLeavesTheCardWithoutItsHeader) {
  environment_["VARNOK_FORCE_VERIFY_FAIL"] = "";
  const Result<StartFlashResult> result = flash("net");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Verification failed: Forced verification failure for test.");
  const auto header = disk_.contents(0, 16 * kMiB);
  EXPECT_TRUE(
      std::all_of(header.begin(), header.end(), [](std::byte b) { return b == std::byte{0}; }));
  const auto tail = disk_.contents(16 * kMiB, image_bytes_.size() - 16 * kMiB);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(),
                         reinterpret_cast<const std::byte*>(image_bytes_.data() + 16 * kMiB)));
}

TEST_F(FlashJobTest, SecondFlashOfTheSameFileUsesTheRememberedHash) {
  ASSERT_TRUE(flash(""));
  const std::size_t first_job_events = events_.events().size();
  ASSERT_TRUE(flash(""));
  const auto events = events_.events();
  ASSERT_GE(events.size(), first_job_events + 2);
  EXPECT_EQ(events[first_job_events + 1].payload["message"], "Validating image checksum (cached)");
}

}  // namespace
}  // namespace varnok
